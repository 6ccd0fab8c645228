"""Reference answers for the UTF-8 corpus test, from Python's own codecs.

Reads one hex-encoded byte string per line on standard input and prints, per line,
"1 <hex of its UTF-16LE form>" when the bytes decode as strict UTF-8, else "0".
"""
import sys


def main() -> None:
    out = []
    for line in sys.stdin:
        raw = bytes.fromhex(line.strip())
        try:
            text = raw.decode("utf-8", errors="strict")
        except UnicodeDecodeError:
            out.append("0")
            continue
        out.append("1 " + text.encode("utf-16-le").hex())
    sys.stdout.write("\n".join(out) + ("\n" if out else ""))


if __name__ == "__main__":
    main()
