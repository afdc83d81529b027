"""Writes the two streams that the decoder benchmark decodes.

Both come from the benchmark's random walk of 10^6 points
(workloads.random_walk): the compress_rdp stream at the epsilon that the
benchmark calibrates to keep about 1% of the points, and the compress_vw
stream that keeps every point. These are the streams whose decompress the
benchmark's target measures.

    .venv/bin/python bench/decoder_streams.py DIRECTORY

writes DIRECTORY/kept-1pct.bin and DIRECTORY/all-kept.bin (run through
`bash scripts/bench.sh --decoder`).
"""

import sys
from pathlib import Path

import _quorvel

sys.path.insert(0, str(Path(__file__).resolve().parent))

import workloads  # noqa: E402

from bench import KEEP_FRACTION, calibrate  # noqa: E402

N = 10**6


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: decoder_streams.py DIRECTORY")
    out = Path(sys.argv[1])
    out.mkdir(parents=True, exist_ok=True)
    ts, vs = workloads.random_walk(N)

    def kept(epsilon):
        return _quorvel.compress_rdp_stats(ts, vs, epsilon)[1]["n_kept"]

    epsilon, n_kept = calibrate(
        kept, round(KEEP_FRACTION * N), workloads.value_scale(vs) * 0.01
    )
    streams = {
        "kept-1pct.bin": _quorvel.compress_rdp(ts, vs, epsilon),
        "all-kept.bin": _quorvel.compress_vw(ts, vs, N),
    }
    for name, stream in streams.items():
        (out / name).write_bytes(stream)
    print(
        f"decoder streams: random walk of {N} points; epsilon {epsilon:.6g} keeps "
        f"{n_kept} ({len(streams['kept-1pct.bin'])} bytes), every point kept "
        f"({len(streams['all-kept.bin'])} bytes)",
        file=sys.stderr,
    )


if __name__ == "__main__":
    main()
