"""What the ratio scripts of bench/ share: running one Google Benchmark program and printing
a list of ratios as min, median and max."""

import json
import statistics
import subprocess


def run(binary, pattern):
    """The JSON records of one run of `binary`'s benchmarks matching `pattern`, by name."""
    out = subprocess.run([binary, "--benchmark_filter=" + pattern, "--benchmark_format=json"],
                         check=True, capture_output=True, text=True).stdout
    return {b["name"]: b for b in json.loads(out)["benchmarks"]}


def spread(values):
    if not values:
        return "no figures"
    return "min %.2f  median %.2f  max %.2f" % (min(values), statistics.median(values), max(values))
