#!/usr/bin/env python3
"""Small helpers for bench/run: reading the service's files and replies,
sampling a process's CPU use, and turning raw samples into figures.

Standard library only, so the machine's own python3 is enough.

  util.py field FILE KEY          one member of a JSON file (runtime-v1.json)
  util.py ready FILE              exit 0 when a poll reply's snapshot is ready
  util.py sessions FILE PREFIX    "count status=n ..." of the snapshot's sessions
                                  whose sessionId starts with PREFIX
  util.py cpu PID                 "ticks ns wakeups" used so far by every thread
  util.py stats FILE [SCALE]      "median p99 mean min max n" of one number a line,
                                  each multiplied by SCALE (default 1)
  util.py startup RUNS A B        starts programs A and B (no arguments, output
                                  dropped) RUNS times each, alternating; one line
                                  per program: "cpu_ms wall_ms minor_faults"
                                  medians, cpu being user+system of the child
  util.py open URL TOKEN PREFIX FROM TO
                                  opens Codex sessions PREFIX<FROM> .. PREFIX<TO-1>
                                  with one UserPromptSubmit `hook` each over /rpc,
                                  from this one process (quicker than a curl each)
"""

import http.client
import json
import math
import os
import sys
import time
import urllib.parse


def field(path, key):
    with open(path, encoding="utf-8") as f:
        print(json.load(f)[key])


def poll_value(path):
    with open(path, encoding="utf-8") as f:
        reply = json.load(f)
    return reply["value"]


def ready(path):
    try:
        return 0 if poll_value(path)["snapshot"]["ready"] is True else 1
    except (OSError, ValueError, KeyError, TypeError):
        return 1


def sessions(path, prefix):
    counts = {}
    total = 0
    for session in poll_value(path)["snapshot"]["sessions"]:
        if not str(session.get("sessionId", "")).startswith(prefix):
            continue
        total += 1
        status = str(session.get("status"))
        counts[status] = counts.get(status, 0) + 1
    print(total, " ".join(f"{k}={v}" for k, v in sorted(counts.items())))


def cpu(pid):
    # utime and stime (fields 14 and 15) count every thread of the process;
    # the name in field 2 may hold spaces, so split after its closing paren.
    with open(f"/proc/{pid}/stat", encoding="ascii") as f:
        rest = f.read().rsplit(")", 1)[1].split()
    ticks = int(rest[11]) + int(rest[12])
    # schedstat gives each thread's run time in ns: finer than a tick.
    ns = 0
    wakeups = 0
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/schedstat", encoding="ascii") as f:
                ns += int(f.read().split()[0])
            with open(f"/proc/{pid}/task/{task}/status", encoding="ascii") as f:
                for line in f:
                    if line.startswith("voluntary_ctxt_switches:"):
                        wakeups += int(line.split()[1])
        except FileNotFoundError:
            pass  # a thread that ended meanwhile
    print(ticks, ns, wakeups)


def percentile(ordered, p):
    # Nearest rank: the smallest sample with at least p% of samples at or below it.
    rank = max(1, math.ceil(p / 100 * len(ordered)))
    return ordered[rank - 1]


def stats(path, scale):
    with open(path, encoding="ascii") as f:
        values = sorted(float(line) * scale for line in f if line.strip())
    if not values:
        print("nan nan nan nan nan 0")
        return
    n = len(values)
    median = values[n // 2] if n % 2 else (values[n // 2 - 1] + values[n // 2]) / 2
    mean = sum(values) / n
    print(f"{median:.3f} {percentile(values, 99):.3f} {mean:.3f} {values[0]:.3f} "
          f"{values[-1]:.3f} {n}")


def startup(runs, programs):
    samples = {program: [] for program in programs}
    with open(os.devnull, "wb") as null:
        for i in range(runs + 3):  # the first rounds warm the page cache
            for program in programs:
                t0 = time.perf_counter_ns()
                pid = os.posix_spawn(program, [program], os.environ,
                                     file_actions=[(os.POSIX_SPAWN_DUP2, null.fileno(), 1),
                                                   (os.POSIX_SPAWN_DUP2, null.fileno(), 2)])
                _, status, usage = os.wait4(pid, 0)
                wall = (time.perf_counter_ns() - t0) / 1e6
                if os.waitstatus_to_exitcode(status) != 0:
                    sys.exit(f"{program} exited with {os.waitstatus_to_exitcode(status)}")
                if i >= 3:
                    cpu = (usage.ru_utime + usage.ru_stime) * 1000
                    samples[program].append((cpu, wall, usage.ru_minflt))
    for program in programs:
        columns = list(zip(*samples[program]))
        medians = [sorted(c)[len(c) // 2] for c in columns]
        print(f"{medians[0]:.3f} {medians[1]:.3f} {medians[2]}")


def open_sessions(url, token, prefix, first, end):
    parts = urllib.parse.urlsplit(url)
    headers = {"Authorization": f"Bearer {token}", "Content-Type": "application/json"}
    for i in range(first, end):
        session = f"{prefix}{i}"
        # The keys in the order the hook process sends them, as bench/run does.
        payload = (f'{{"agent_source":"codex","cwd":"/tmp/bench-project",'
                   f'"hook_event_name":"UserPromptSubmit","prompt":"bench prompt {session}",'
                   f'"session_id":"{session}","turn_id":"turn-{session}"}}')
        body = f'{{"command":"hook","payload":{payload}}}'
        # The service answers one request per connection.
        connection = http.client.HTTPConnection(parts.hostname, parts.port, timeout=30)
        connection.request("POST", parts.path, body=body.encode(), headers=headers)
        reply = connection.getresponse().read()
        connection.close()
        if reply != b'{"value":true}':
            sys.exit(f"UserPromptSubmit of {session} not taken: {reply[:300]!r}")


def main(argv):
    command = argv[1] if len(argv) > 1 else ""
    if command == "field" and len(argv) == 4:
        field(argv[2], argv[3])
    elif command == "ready" and len(argv) == 3:
        return ready(argv[2])
    elif command == "sessions" and len(argv) == 4:
        sessions(argv[2], argv[3])
    elif command == "cpu" and len(argv) == 3:
        cpu(argv[2])
    elif command == "startup" and len(argv) == 5:
        startup(int(argv[2]), argv[3:5])
    elif command == "open" and len(argv) == 7:
        open_sessions(argv[2], argv[3], argv[4], int(argv[5]), int(argv[6]))
    elif command == "stats" and len(argv) in (3, 4):
        stats(argv[2], float(argv[3]) if len(argv) == 4 else 1.0)
    else:
        sys.stderr.write(__doc__)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
