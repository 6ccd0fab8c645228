"""Test peers: independent Python implementations of the wire formats (the storage server,
the user interface, the relay), used by the end-to-end tests. Standard library only.

Import them as `peers.<module>` with tests/ on sys.path (pytest does this for tests in this
folder; C++ tests start them as `python3 -m peers.<module>` with PYTHONPATH=<source>/tests).
"""
