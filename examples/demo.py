"""Demo of the _quorvel module."""

import _quorvel

print(f"_quorvel {_quorvel.version()}")
