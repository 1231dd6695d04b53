#!/usr/bin/python3
"""Collects a generated store with the collector killed and restarted mid-run, and compares the export.

Like measure_collection.py (same store generator, simulator, runner and comparison), but the
runner is killed with SIGKILL on the first status line whose product count has grown to each
kill point, right after that commit and before the scroll that follows it, and started again
on the same data folder, which resumes the run. For every kill it reports how long after the
last stored screen it landed and whether any input reached the phone in between. Prints recall,
precision and duplicates per repetition. Standard library only.
"""
import argparse
import json
import os
import shutil
import signal
import sqlite3
import subprocess
import sys
import tempfile
import time

import measure_collection as mc


def last_commit_time(database):
    with sqlite3.connect("file:%s?mode=ro" % database, uri=True) as db:
        row = db.execute("SELECT MAX(committed_at) FROM checkpoints").fetchone()
    return row[0] if row and row[0] is not None else 0.0


def run_until(children, args, env, kill_at, timeout):
    """Runs the runner; with kill_at, kills it right after the commit reaching kill_at products.
    Returns (exit status or None when killed, kill time, products at the kill)."""
    proc = children.start(args, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, text=True)
    last, shown, deadline = None, None, time.monotonic() + timeout
    try:
        for raw in proc.stdout:
            try:
                line = json.loads(raw)
            except ValueError:
                continue
            if "state" not in line:
                continue
            products = line.get("products", 0)
            if (line["state"], products // 20) != shown:
                shown = (line["state"], products // 20)
                why = " | ".join(t for t in (line.get("message"), line.get("banner")) if t)
                print("    %-16s products %4d  %s%s" % (line["state"], products, line.get("category", ""),
                                                       "  (" + why + ")" if why else ""), flush=True)
            if kill_at is not None and last is not None and products > last and products >= kill_at:
                killed_at = time.time()
                os.killpg(proc.pid, signal.SIGKILL)
                proc.wait()
                return None, killed_at, products
            last = products
            if time.monotonic() > deadline:
                raise mc.Failure("runner timed out")
        return proc.wait(), None, last
    finally:
        children.stop(proc)


def repetition(options, children, scratch_root, index):
    scratch = tempfile.mkdtemp(prefix="kill-resume-%d-" % index, dir=scratch_root)
    catalogue = os.path.join(scratch, "store.json")
    subprocess.run([mc.PYTHON, mc.GENERATOR, "--seed", str(options.seed), "--products", str(options.products),
                    "--primaries", str(options.primaries), "--shapes", options.shapes, "--output", catalogue], check=True)
    env = mc.start_display(children, scratch)
    control_path = os.path.join(scratch, "control.sock")
    sim_log = open(os.path.join(scratch, "simulator.log"), "wb")
    sim = children.start([options.simulator, "--catalogue", catalogue, "--control", control_path],
                         env=env, stdout=sim_log, stderr=sim_log)
    control = mc.Control(control_path, sim)
    data_dir = os.path.join(scratch, "data")
    settings_file = os.path.join(scratch, "settings.json")
    workbook = os.path.join(scratch, "store.xlsx")
    kills = []
    try:
        mc.write_operator_settings(control, mc.wait_for_window(control), data_dir, settings_file, options.speed)
        truth_path = os.path.join(scratch, "truth.json")
        control.command("groundtruth " + truth_path)
        with open(truth_path, encoding="utf-8") as f:
            truth = json.load(f)
        base = [options.runner, "--data", data_dir, "--settings", settings_file, "--export", workbook,
                "--timeout", str(options.timeout)]
        for n, kill_at in enumerate(options.kill_at + [None]):
            status, killed_at, products = run_until(
                children, base + (["--start"] if n == 0 else []), env, kill_at, options.timeout)
            if killed_at is None:
                break
            committed = last_commit_time(os.path.join(data_dir, "collection.sqlite3"))
            events_path = os.path.join(scratch, "events.jsonl")
            control.command("eventlog " + events_path)
            with open(events_path) as f:
                between = sum(1 for raw in f if raw.strip() and json.loads(raw)["wallMs"] > committed * 1000)
            kills.append({"products": products, "msAfterCommit": round((killed_at - committed) * 1000),
                          "inputsBetween": between})
            print("  killed at %d products, %d ms after the last commit, %d input events in between"
                  % (products, kills[-1]["msAfterCommit"], between), flush=True)
    finally:
        control.close()
        children.stop_all()
    result = {"kills": kills, "status": status, "scratch": scratch}
    if status != 0 or not os.path.exists(workbook):
        result["error"] = "runner exit status %s" % status
        return result
    reader = subprocess.run([mc.PYTHON, mc.WORKBOOK_READER, workbook], capture_output=True, text=True)
    if reader.returncode != 0:
        result["error"] = "workbook reader failed: " + reader.stderr.strip()
        return result
    result["comparison"] = mc.compare(truth, json.loads(reader.stdout))
    return result


def main():
    build = os.path.join(mc.SOURCE, "build")
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seed", type=int, default=202)
    parser.add_argument("--products", type=int, default=140)
    parser.add_argument("--primaries", type=int, default=5)
    parser.add_argument("--shapes", choices=["plain", "varied"], default="plain")
    parser.add_argument("--speed", choices=["normal", "high"], default="high")
    parser.add_argument("--kill-at", default="25,60", help="comma-separated product counts to kill at")
    parser.add_argument("--repeat", type=int, default=1, help="repetitions, each on a fresh data folder")
    parser.add_argument("--timeout", type=float, default=1800, help="runner time-out per start, seconds")
    parser.add_argument("--runner", default=os.path.join(build, "tests", "composition-e2e", "composed-collector-runner"))
    parser.add_argument("--simulator", default=os.path.join(build, "tools", "mirror-simulator", "mirror-simulator"))
    parser.add_argument("--keep", action="store_true", help="keep the temporary folders")
    options = parser.parse_args()
    options.kill_at = [int(k) for k in options.kill_at.split(",") if k.strip()]
    for path in (options.runner, options.simulator):
        if not os.access(path, os.X_OK):
            parser.error("missing " + path)

    signal.signal(signal.SIGTERM, mc.on_signal)
    signal.signal(signal.SIGHUP, mc.on_signal)
    children = mc.Children()
    scratch_root = tempfile.mkdtemp(prefix="kill-resume-")
    failed = False
    print("store: --seed %d --products %d --primaries %d --shapes %s; speed %s; kills at %s"
          % (options.seed, options.products, options.primaries, options.shapes, options.speed, options.kill_at), flush=True)
    try:
        for index in range(1, options.repeat + 1):
            print("\n-- repetition %d" % index, flush=True)
            started = time.monotonic()
            result = repetition(options, children, scratch_root, index)
            late = [k for k in result["kills"] if k["inputsBetween"]]
            if "error" in result:
                failed = True
                print("  failed: %s (kept in %s)" % (result["error"], result["scratch"]))
                continue
            c = result["comparison"]
            failed |= bool(c["missing"] or c["wrong"] or c["duplicates"] or late)
            print("  %.0f s; expected %d, exported %d; recall %s, precision %s, duplicates %d; kills after input: %d"
                  % (time.monotonic() - started, c["expected"], c["exportedRows"], mc.pct(c["recall"]),
                     mc.pct(c["precision"]), c["duplicates"], len(late)), flush=True)
            for row in c["missing"]:
                print("    missing: %s" % (row,))
            for row in c["wrong"]:
                print("    unexpected: %s" % (row,))
    except (KeyboardInterrupt, mc.Interrupted) as why:
        print("\ninterrupted (%s)" % (str(why) or "SIGINT"), file=sys.stderr)
        return 130
    except (mc.Failure, subprocess.CalledProcessError, OSError) as error:
        print("\nfailed: %s" % error, file=sys.stderr)
        return 1
    finally:
        mc.clean_up(children, scratch_root, options.keep or failed)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
