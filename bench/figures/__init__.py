"""The benchmark's figures, one function each, registered with registry.figure:
ours.py (_quorvel's functions and the copies beside them), peers.py (other
simplifiers and downsamplers), lossless.py (lossless codecs)."""
