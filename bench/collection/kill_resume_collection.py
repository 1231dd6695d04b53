#!/usr/bin/python3
"""Collects a generated store with the collector killed and restarted mid-run, and compares the export.

Like measure_collection.py (same store generator, simulator, runner and comparison), but the
runner is killed with SIGKILL on the first status line whose product count has grown to each
kill point, right after that commit and before the scroll that follows it, and started again
on the same data folder, which resumes the run. For every kill it reports how long after the
last stored screen it landed and whether any input reached the phone in between. Prints recall,
precision and duplicates per repetition. Standard library only.

At speed turbo the capture loop scrolls beside the commits, so input between the last commit
and a kill is expected there and is only reported. A turbo run additionally reports what each
restart resumed (the run's open batch and its committed cards at the kill, the batch opened
after the restart), whether any category was collected in two batches, and the bytes of raw
frame files left in turbo/frames after completion (which must be 0).

With --kill-at random (or random:N for N kills) the kills fall in the store's longest category,
each by a coin either a random 3-90 s after the run shows that category (while it is scanned:
at turbo its cards are committed only after its end is proven, and since turbo scans a
category in seconds the same draw is put over 1 s to 5 s plus half a second a product) or a
random 0-3 s after the commit that reaches a random product count within it; --kill-seed repeats a plan, and each
repetition prints the seed it drew. A kill point of its own may name such a delay too: 212+7500
kills 7.5 s after the commit that reaches 212 products. A kill planned for after the run has
completed is not made, and one that lands after the run completed within its delay is not counted (the
workbook is then exported from the history); each repetition says how many were. A run killed before its first save
is not continued at launch, so its next start is given --start, as the operator would start it.
"""
import argparse
import json
import os
import random
import shutil
import signal
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time

import measure_collection as mc
import store_truth as st


def last_commit_time(database):
    with sqlite3.connect("file:%s?mode=ro" % database, uri=True) as db:
        row = db.execute("SELECT MAX(committed_at) FROM checkpoints").fetchone()
    return row[0] if row and row[0] is not None else 0.0


def has_checkpoint(database):
    try:
        with sqlite3.connect("file:%s?mode=ro" % database, uri=True) as db:
            return db.execute("SELECT COUNT(*) FROM checkpoints").fetchone()[0] > 0
    except sqlite3.Error:
        return False


def completed_before_the_kill(database):
    """Whether the newest run had completed when the kill landed (its last commits came within the kill's delay)."""
    try:
        with sqlite3.connect("file:%s?mode=ro" % database, uri=True) as db:
            row = db.execute("SELECT terminal_state FROM collection_runs ORDER BY started_at DESC LIMIT 1").fetchone()
            return bool(row) and row[0] == "completed"
    except sqlite3.Error:
        return False


def turbo_state(database):
    """The run's latest turbo batch (id, category, state) and the cards committed in it, or None."""
    try:
        with sqlite3.connect("file:%s?mode=ro" % database, uri=True) as db:
            row = db.execute("SELECT id, primary_category, secondary_category, state FROM turbo_category_batches "
                             "ORDER BY started_at DESC, id DESC LIMIT 1").fetchone()
            if row is None:
                return None
            cards = db.execute("SELECT COUNT(*) FROM turbo_cards WHERE batch_id = ? AND state = 'committed'",
                               (row[0],)).fetchone()[0]
    except sqlite3.Error:
        return None
    return {"batch": row[0], "category": "%s > %s" % (row[1], row[2]) if row[2] else row[1], "state": row[3],
            "committedCards": cards}


def turbo_state_after(data_dir, kill):
    """Whether the batch open at a kill went on after the restart: its committed cards then and now."""
    if not kill.get("turbo"):
        return "no turbo batch at the kill"
    database = os.path.join(data_dir, "collection.sqlite3")
    with sqlite3.connect("file:%s?mode=ro" % database, uri=True) as db:
        row = db.execute("SELECT state FROM turbo_category_batches WHERE id = ?", (kill["turbo"]["batch"],)).fetchone()
        cards = db.execute("SELECT COUNT(*) FROM turbo_cards WHERE batch_id = ? AND state = 'committed'",
                           (kill["turbo"]["batch"],)).fetchone()[0]
    return "%s: %s, committed cards %d at the kill, %d at the end" % (
        kill["turbo"]["category"], row[0] if row else "gone", kill["turbo"]["committedCards"], cards)


def turbo_batches_per_category(database):
    """Categories the run opened more than one turbo batch for (a resume must reopen, not start over)."""
    try:
        with sqlite3.connect("file:%s?mode=ro" % database, uri=True) as db:
            rows = db.execute("SELECT primary_category, secondary_category, COUNT(*) FROM turbo_category_batches "
                              "GROUP BY primary_category, secondary_category HAVING COUNT(*) > 1").fetchall()
    except sqlite3.Error:
        return []
    return ["%s > %s (%d batches)" % r for r in rows]


def longest_category(truth):
    """(label, products collected before it, its product count) of the category with the most
    required products, in the order a run collects them."""
    counts, order = {}, []
    for p in truth["products"]:
        path = p["categoryPath"]
        primary = st.stored_category(path[0])
        if p["special"] or st.passed_over_primary(primary) or (len(path) > 1 and st.PRESALE in path[1]):
            continue
        key = " > ".join(path)
        if key not in counts:
            order.append(key)
        counts[key] = counts.get(key, 0) + 1
    longest = max(order, key=lambda key: counts[key])
    before = sum(counts[key] for key in order[:order.index(longest)])
    return longest, before, counts[longest]


def random_kills(truth, count, rng, speed):
    """count kills inside the longest category: {"at": product count, "delay": ms after that
    commit} or {"category": its last label, "after": seconds after the run shows it}."""
    label, before, size = longest_category(truth)
    inside = list(range(before + 1, before + size))
    points = sorted(rng.sample(inside, min(count, len(inside))))
    name = st.stored_category(label.split(" > ")[-1])
    kills = [{"at": point, "delay": rng.randint(0, 3000)} if rng.random() < 0.5
             else {"category": name, "after": rng.randint(3, 90)} for point in points]
    if speed == "turbo":
        # Turbo scans a category in seconds (about two products a second): 3-90 s would mostly
        # fall after it. The same draws, put over the category's own time.
        span = max(6.0, size / 2.0 + 4.0)
        for kill in kills:
            if "after" in kill:
                kill["after"] = round(1.0 + (kill["after"] - 3) * span / 87.0, 1)
    return label, before, size, kills


def describe_kill(kill):
    if "at" in kill:
        return "%d products + %d ms" % (kill["at"], kill["delay"])
    return "%g s into %s" % (kill["after"], kill["category"])


def run_until(children, args, env, kill, timeout, transcript):
    """Runs the runner; kills it (SIGKILL) kill["delay"] ms after the commit reaching kill["at"]
    products, or kill["after"] seconds after a line first shows kill["category"] as the current
    one. Every line it prints is kept in transcript, with the wall time it arrived.
    Returns (exit status or None when killed, kill time, products at the kill)."""
    proc = children.start(args, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, text=True)
    last, shown, deadline = None, None, time.monotonic() + timeout
    kill = kill or {}
    kill_at, delay_ms = kill.get("at"), kill.get("delay", 0)
    timer, fired, state = None, [], {}

    def fire():
        # Past the run's completion a kill tests no resume, and a restart would find nothing to continue.
        if state.get("last") == "completed":
            return
        fired.append(time.time())
        try:
            os.killpg(proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    try:
        for raw in proc.stdout:
            transcript.write("%.3f %s" % (time.time(), raw))
            try:
                line = json.loads(raw)
            except ValueError:
                continue
            if "state" not in line:
                continue
            products = line.get("products", 0)
            state["last"] = line["state"]
            if timer is None and "category" in kill and kill["category"] in line.get("category", ""):
                timer = threading.Timer(kill["after"], fire)
                timer.start()
            if (line["state"], products // 20) != shown:
                shown = (line["state"], products // 20)
                why = " | ".join(t for t in (line.get("message"), line.get("banner")) if t)
                print("    %-16s products %4d  %s%s" % (line["state"], products, line.get("category", ""),
                                                       "  (" + why + ")" if why else ""), flush=True)
            if kill_at is not None and last is not None and products > last and products >= kill_at:
                # The runner goes on meanwhile; its lines wait in the pipe.
                time.sleep(delay_ms / 1000.0)
                killed_at = time.time()
                os.killpg(proc.pid, signal.SIGKILL)
                proc.wait()
                return None, killed_at, products
            last = products
            if time.monotonic() > deadline:
                raise mc.Failure("runner timed out")
        status = proc.wait()
        if fired:
            return None, fired[0], last
        return status, None, last
    finally:
        if timer is not None:
            timer.cancel()
        children.stop(proc)


def repetition(options, children, scratch_root, index):
    scratch = tempfile.mkdtemp(prefix="kill-resume-%d-" % index, dir=scratch_root)
    catalogue = os.path.join(scratch, "store.json")
    subprocess.run([mc.PYTHON, mc.GENERATOR, "--seed", str(options.seed), "--products", str(options.products),
                    "--primaries", str(options.primaries), "--shapes", options.shapes, "--output", catalogue], check=True)
    sizes = [options.window or (540, 1170)] + (options.resize_after_kills or [])
    env = mc.start_display(children, scratch, (max(w for w, _ in sizes), max(h for _, h in sizes)))
    control_path = os.path.join(scratch, "control.sock")
    sim_log = open(os.path.join(scratch, "simulator.log"), "wb")
    sim = children.start(mc.simulator_command(options, catalogue, control_path),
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
        kill_plan = [dict(k) for k in options.kill_at]
        if options.random_kills:
            kill_seed = options.kill_seed if options.kill_seed is not None else random.randrange(1, 1 << 31)
            if options.kill_seed is not None:
                kill_seed += index - 1
            label, before, size, kill_plan = random_kills(truth, options.random_kills, random.Random(kill_seed),
                                                       options.speed)
            print("  kills at random (--kill-seed %d): in %s, products %d to %d; at %s" % (
                kill_seed, label, before + 1, before + size, ", ".join(describe_kill(k) for k in kill_plan)), flush=True)
        database = os.path.join(data_dir, "collection.sqlite3")
        turbo_args = ([] if options.turbo_minimum_free_disk is None
                      else ["--turbo-minimum-free-disk", str(options.turbo_minimum_free_disk)])
        base = [options.runner, "--data", data_dir, "--settings", settings_file, "--export", workbook,
                "--timeout", str(options.timeout)]
        unsaved = True
        for n, kill in enumerate(kill_plan + [None]):
            with open(os.path.join(scratch, "runner-%d.txt" % (n + 1)), "w", encoding="utf-8") as transcript:
                status, killed_at, products = run_until(children, base + (["--start"] if unsaved else []) + turbo_args,
                                                        env, kill, options.timeout, transcript)
            if killed_at is None:
                break
            if completed_before_the_kill(database):
                # A restart would find nothing to continue and wait for ever: the workbook is
                # made from the history, and the kill is not counted.
                print("  the run had completed when the kill at %d products landed: not counted; "
                      "its workbook is exported from the history" % products, flush=True)
                with open(os.path.join(scratch, "runner-%d.txt" % (n + 2)), "w", encoding="utf-8") as transcript:
                    status, _, _ = run_until(children, base + ["--export-last-completed"] + turbo_args, env, None,
                                             options.timeout, transcript)
                break
            committed = last_commit_time(database)
            # Killed before its first save, a run is not continued at launch: the operator starts
            # it again, and that start continues it (a turbo run's first category can be long).
            unsaved = not has_checkpoint(database)
            if unsaved:
                print("  killed before the run's first save: the next start is the operator's", flush=True)
            events_path = os.path.join(scratch, "events.jsonl")
            control.command("eventlog " + events_path)
            with open(events_path) as f:
                between = sum(1 for raw in f if raw.strip() and json.loads(raw)["wallMs"] > committed * 1000)
            kills.append({"products": products, "msAfterCommit": round((killed_at - committed) * 1000),
                          "inputsBetween": between, "turbo": turbo_state(database)})
            print("  killed at %d products, %d ms after the last commit, %d input events in between"
                  % (products, kills[-1]["msAfterCommit"], between), flush=True)
            if options.resize_after_kills:
                # As an operator who resizes the mirroring window before starting again.
                width, height = options.resize_after_kills[min(n, len(options.resize_after_kills) - 1)]
                control.command("resize %d %d" % (width, height))
                mc.wait_for_window(control)
                kills[-1]["window"] = "%dx%d" % (width, height)
                print("  the phone window is now %dx%d" % (width, height), flush=True)
            if kills[-1]["turbo"]:
                print("  open turbo batch %(batch)s: %(category)s, %(state)s, %(committedCards)d cards committed"
                      % kills[-1]["turbo"], flush=True)
        # The phone's inputs over the whole repetition, for diagnosis.
        control.command("eventlog " + os.path.join(scratch, "events.jsonl"))
    finally:
        control.close()
        children.stop_all()
    result = {"kills": kills, "planned": len(kill_plan), "status": status, "scratch": scratch, "framesLeftBytes": mc.frames_bytes(data_dir),
              "runFolders": len(os.listdir(os.path.join(data_dir, "runs"))) if os.path.isdir(os.path.join(data_dir, "runs")) else 0,
              "lastProblem": mc.turbo_failure(data_dir)}
    if options.speed == "turbo":
        result["rebatched"] = turbo_batches_per_category(os.path.join(data_dir, "collection.sqlite3"))
        result["resumedBatches"] = [turbo_state_after(data_dir, k) for k in kills]
    if status != 0 or not os.path.exists(workbook):
        result["error"] = "runner exit status %s" % status
        return result
    reader = subprocess.run([mc.PYTHON, mc.WORKBOOK_READER, workbook], capture_output=True, text=True)
    if reader.returncode != 0:
        result["error"] = "workbook reader failed: " + reader.stderr.strip()
        return result
    result["comparison"] = st.compare(truth, json.loads(reader.stdout))
    return result


def main():
    build = os.path.join(mc.SOURCE, "build")
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    # The same store as measure_collection.py's default: a resume is checked on the whole store.
    parser.add_argument("--seed", type=int, default=3)
    parser.add_argument("--products", type=int, default=230)
    parser.add_argument("--primaries", type=int, default=8)
    parser.add_argument("--window", type=mc.window_size, default=None, metavar="WxH",
                        help="the phone window's size (the simulator's --size; default its own 540x1170)")
    parser.add_argument("--resize-after-kills", type=lambda t: [mc.window_size(x) for x in t.split(",")], default=None,
                        metavar="WxH[,WxH...]",
                        help="the phone window's size after the first, second, ... kill (the last one repeats)")
    parser.add_argument("--shapes", default="plain", help="the generator's shape sets, comma-separated")
    parser.add_argument("--speed", choices=["normal", "high", "turbo"], default="high")
    parser.add_argument("--turbo-minimum-free-disk", type=int, default=None, metavar="BYTES",
                        help="free space a turbo run needs to start (default: the application's 20 GB)")
    parser.add_argument("--kill-at", default="40,100",
                        help="comma-separated product counts to kill at, each with an optional delay in ms "
                             "(212+7500), or random[:N] for N kills (default 3) at random moments in the middle "
                             "of the longest category")
    parser.add_argument("--kill-seed", type=int, default=None,
                        help="the seed of the random kills (repetition k uses seed + k - 1); default: drawn and printed")
    parser.add_argument("--repeat", type=int, default=1, help="repetitions, each on a fresh data folder")
    parser.add_argument("--timeout", type=float, default=1800, help="runner time-out per start, seconds")
    parser.add_argument("--runner", default=os.path.join(build, "tests", "composition-e2e", "composed-collector-runner"))
    parser.add_argument("--simulator", default=os.path.join(build, "tools", "mirror-simulator", "mirror-simulator"))
    parser.add_argument("--keep", action="store_true", help="keep the temporary folders")
    options = parser.parse_args()
    options.random_kills = 0
    if options.kill_at.startswith("random"):
        options.random_kills = int(options.kill_at.split(":", 1)[1]) if ":" in options.kill_at else 3
        options.kill_at = []
    else:
        try:
            options.kill_at = [{"at": int(k.split("+")[0]), "delay": int(k.split("+")[1]) if "+" in k else 0}
                               for k in options.kill_at.split(",") if k.strip()]
        except ValueError:
            parser.error("--kill-at: product counts, each optionally +milliseconds, or random[:N]")
    for path in (options.runner, options.simulator):
        if not os.access(path, os.X_OK):
            parser.error("missing " + path)

    signal.signal(signal.SIGTERM, mc.on_signal)
    signal.signal(signal.SIGHUP, mc.on_signal)
    children = mc.Children()
    scratch_root = tempfile.mkdtemp(prefix="kill-resume-")
    failed = False
    print("store: --seed %d --products %d --primaries %d --shapes %s; speed %s; kills at %s"
          % (options.seed, options.products, options.primaries, options.shapes, options.speed,
             "random:%d" % options.random_kills if options.random_kills
             else ", ".join(describe_kill(k) for k in options.kill_at)), flush=True)
    try:
        for index in range(1, options.repeat + 1):
            print("\n-- repetition %d" % index, flush=True)
            started, load = time.monotonic(), os.getloadavg()[0]
            result = repetition(options, children, scratch_root, index)
            # At turbo the capture loop scrolls beside the commits: input after a commit is no fault.
            late = [k for k in result["kills"] if k["inputsBetween"]] if options.speed != "turbo" else []
            print("  %.0f s, load %.1f → %.1f; run folders %d; %d bytes of raw frames left"
                  % (time.monotonic() - started, load, os.getloadavg()[0], result["runFolders"],
                     result["framesLeftBytes"]), flush=True)
            for line in result.get("resumedBatches", []):
                print("  resumed batch %s" % line, flush=True)
            for line in result.get("rebatched", []):
                print("  category collected in more than one batch: %s" % line, flush=True)
            if "error" in result:
                failed = True
                print("  failed: %s (kept in %s); last problem in the run's log: %s"
                      % (result["error"], result["scratch"], result["lastProblem"]))
                continue
            c = result["comparison"]
            failed |= bool(c["missing"] or c["wrong"] or c["duplicates"] or late or result["framesLeftBytes"]
                           or result.get("rebatched") or result["runFolders"] != 1)
            # A kill planned for later than the run got is never made: a pass then proves less.
            print("  expected %d, exported %d; recall %s, precision %s, duplicates %d; kills made %d of %d; "
                  "kills after input: %d"
                  % (c["expected"], c["exportedRows"], mc.pct(c["recall"]), mc.pct(c["precision"]),
                     c["duplicates"], len(result["kills"]), result["planned"], len(late)), flush=True)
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
