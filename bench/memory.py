"""Peak memory of one compress call, each in a fresh process.

The child builds the series, resets the peak resident set size
(/proc/self/clear_refs), makes one call and prints, as JSON, the peak it
reached and the resident size before the call. Run as a script only by
measure_memory.
"""

import gc
import json
import subprocess
import sys
import time

FUNCTIONS = ("compress_rdp", "compress_vw", "compress_rdpn")


def _read_status(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024
    raise RuntimeError(f"no {field} in /proc/self/status")


def memory_child(function, workload, n, epsilon, budget):
    """Runs in a fresh process: builds the series, resets the peak resident
    set size, makes one compress call and prints the peak it reached above
    the resident size before the call."""
    import workloads

    import _quorvel

    ts, vs = workloads.SYNTHETIC[workload](n)
    calls = {
        "compress_rdp": lambda: _quorvel.compress_rdp(ts, vs, epsilon),
        "compress_vw": lambda: _quorvel.compress_vw(ts, vs, budget),
        "compress_rdpn": lambda: _quorvel.compress_rdpn(ts, vs, budget, epsilon),
    }
    gc.collect()
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")  # resets the peak resident set size to the current one
        method = "VmHWM after clear_refs"
    except OSError:
        method = "VmHWM (not reset: includes building the series)"
    baseline = _read_status("VmRSS")
    start = time.perf_counter()
    stream = calls[function]()
    seconds = time.perf_counter() - start
    peak = _read_status("VmHWM")
    print(
        json.dumps(
            {
                "baseline": baseline,
                "peak": peak,
                "seconds": seconds,
                "stream_bytes": len(stream),
                "method": method,
            }
        )
    )


def measure_memory(workload, n, epsilon, budget, log=print):
    rows = {}
    for function in FUNCTIONS:
        out = subprocess.run(
            [
                sys.executable,
                __file__,
                function,
                workload,
                str(n),
                repr(epsilon),
                str(budget),
            ],
            check=True,
            capture_output=True,
            text=True,
        ).stdout
        record = json.loads(out)
        extra = max(0, record["peak"] - record["baseline"])
        record["bytes_per_point"] = extra / n
        record["relative_to_16"] = extra / n / 16.0
        rows[function] = record
        log(f"    memory {function}: {record['bytes_per_point']:.1f} B/point")
    return rows


if __name__ == "__main__":
    function, workload, n, epsilon, budget = sys.argv[1:]
    memory_child(function, workload, int(n), float(epsilon), int(budget))
