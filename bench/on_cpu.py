"""On-CPU time of a running process, for the benchmark scripts."""
import os


def on_cpu_ns(pid):
    """On-CPU nanoseconds of all threads of a process (the scheduler's own
    sum; a thread that has ended meanwhile is no longer counted)."""
    total = 0
    for t in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{t}/schedstat") as f:
                total += int(f.read().split()[0])
        except (FileNotFoundError, ProcessLookupError):
            pass
    return total
