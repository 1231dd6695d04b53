#!/usr/bin/python3
"""Measures a whole-store collection by the composed application path on the phone simulator.

For each collection speed: a generated store on a private Xvfb display, the headless runner
started under /usr/bin/time -v, and the exported workbook compared with the simulator's ground
truth. Prints one block per speed and a summary table. Standard library only.
"""
import argparse
import glob
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

SOURCE = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
PYTHON = "/usr/bin/python3"
GENERATOR = os.path.join(SOURCE, "tools", "mirror-simulator", "generate_catalogue.py")
WORKBOOK_READER = os.path.join(SOURCE, "tests", "composition-e2e", "read_workbook.py")
PRESALE = "预售"
# Leading tags the collector leaves out of a name, as the generator writes them.
NAME_TAGS = ("【冰镇】", "【冷藏】", "【时令】", "网红热销：")


class Failure(Exception):
    pass


class Interrupted(BaseException):
    pass


def on_signal(number, _frame):
    raise Interrupted(signal.Signals(number).name)


class Children:
    """Every process started here, each in its own session so its whole group can be ended."""

    def __init__(self):
        self.procs = []

    def start(self, args, **kwargs):
        proc = subprocess.Popen(args, start_new_session=True, **kwargs)
        self.procs.append(proc)
        return proc

    def stop(self, proc, grace=3.0):
        if proc.poll() is None:
            try:
                os.killpg(proc.pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
            try:
                proc.wait(grace)
            except subprocess.TimeoutExpired:
                try:
                    os.killpg(proc.pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
                proc.wait()
        if proc in self.procs:
            self.procs.remove(proc)

    def stop_all(self):
        # Reverse order: the simulator before openbox before Xvfb.
        for proc in reversed(list(self.procs)):
            self.stop(proc)


class Control:
    """Line commands on the simulator's control socket."""

    def __init__(self, path, proc, timeout=20.0):
        deadline = time.monotonic() + timeout
        while True:
            if proc.poll() is not None:
                raise Failure("the simulator exited with status %s" % proc.returncode)
            try:
                self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                self.sock.connect(path)
                break
            except OSError:
                self.sock.close()
                if time.monotonic() > deadline:
                    raise Failure("no control socket at " + path)
                time.sleep(0.05)
        self.sock.settimeout(30)
        self.buffer = b""

    def command(self, line):
        self.sock.sendall((line + "\n").encode())
        while b"\n" not in self.buffer:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise Failure("the simulator closed its control socket")
            self.buffer += chunk
        reply, self.buffer = self.buffer.split(b"\n", 1)
        reply = reply.decode()
        if reply == "ok":
            return None
        if reply.startswith("ok "):
            return reply[3:]
        raise Failure("simulator refused %r: %s" % (line, reply))

    def json(self, line):
        return json.loads(self.command(line))

    def close(self):
        try:
            self.command("quit")
        except (OSError, Failure):
            pass
        self.sock.close()


def start_display(children, scratch):
    """A private Xvfb (it picks a free display number itself) with openbox on it."""
    read_end, write_end = os.pipe()
    log = open(os.path.join(scratch, "xvfb.log"), "wb")
    xvfb = children.start(
        ["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1280x1300x24", "-nolisten", "tcp",
         "+extension", "XTEST", "+extension", "XInputExtension", "+extension", "Composite"],
        pass_fds=(write_end,), stdout=log, stderr=log)
    os.close(write_end)
    number = b""
    with os.fdopen(read_end, "rb") as pipe:
        while True:
            ch = pipe.read(1)
            if not ch or ch == b"\n":
                break
            number += ch
    if not number:
        raise Failure("Xvfb did not start (see %s)" % log.name)
    display = ":" + number.decode()
    env = dict(os.environ, DISPLAY=display)
    wm_log = open(os.path.join(scratch, "openbox.log"), "wb")
    children.start(["openbox"], env=env, stdout=wm_log, stderr=wm_log)
    time.sleep(0.5)
    return env


def wait_for_window(control, timeout=30.0):
    """Settled, mapped, and placed by the window manager (same position twice in a row)."""
    deadline = time.monotonic() + timeout
    last = None
    while time.monotonic() < deadline:
        state = control.json("screen")
        w = state["window"]
        if state["settled"] and w["mapped"]:
            here = (w["x"], w["y"], w["width"], w["height"])
            if here == last:
                return state
            last = here
        time.sleep(0.1)
    raise Failure("the simulator window did not settle")


def unit_rect(r, width, height):
    return {"x": r["x"] / width, "y": r["y"] / height, "width": r["width"] / width, "height": r["height"] / height}


def write_operator_settings(control, state, data_dir, settings_file, speed):
    """What CalibrationService and UserDefaults would write after the operator's set-up."""
    width, height = float(state["window"]["width"]), float(state["window"]["height"])
    layout = control.json("layout")
    os.makedirs(data_dir, exist_ok=True)
    with open(os.path.join(data_dir, "calibration.json"), "w") as f:
        json.dump({"categoryRegion": unit_rect(layout["categoryRegion"], width, height),
                   "listRegion": unit_rect(layout["listRegion"], width, height)}, f, separators=(",", ":"))
    with open(settings_file, "w") as f:
        json.dump({"ZintaroCollector.collectionInteractionMode": "automatic",
                   "ZintaroCollector.collectionSpeed": speed}, f, indent=2)
        f.write("\n")


def passed_over_primary(name):
    n = "".join(name.split()).lower()
    return n == "推荐" or "神价" in n or "活动" in n or PRESALE in n


def stored_name(product):
    """The name as the collector stores it: the card's lines without white space, the "…" of a cut
    name or a leading tag."""
    name = "".join("".join(product.get("nameLines") or [product["name"]]).split()).rstrip("…")
    for tag in NAME_TAGS:
        if name.startswith(tag):
            return name[len(tag):]
    return name


def stored_category(label):
    """A category label as the collector stores it: without emoji."""
    kept = "".join(c for c in label if ord(c) < 0x1F000 and c != "\ufe0f")
    return " ".join(kept.split())


def cents(yuan):
    return None if yuan is None else int(round(float(yuan) * 100))


def compare(truth, book):
    """Recall, precision and duplicates of the exported rows against the ground truth."""
    required, optional = {}, {}
    for p in truth["products"]:
        path = p["categoryPath"]
        primary = stored_category(path[0])
        secondary = stored_category(path[1]) if len(path) > 1 else ""
        if p["special"] or passed_over_primary(primary):
            continue
        row = (primary, secondary, stored_name(p), p["priceCents"], p["activityPriceCents"], p["sales"])
        # A presale section inside a regular primary may be collected but is not required.
        target = optional if PRESALE in secondary else required
        target[row] = target.get(row, 0) + 1

    exported = [(r["primary"], r["secondary"], r["name"], cents(r["price"]), cents(r["activity"]), r["sales"])
                for r in book["products"]]
    left_required, left_optional = dict(required), dict(optional)
    correct = 0
    for row in exported:
        for pool in (left_required, left_optional):
            if pool.get(row, 0) > 0:
                pool[row] -= 1
                correct += 1
                break
    expected = sum(required.values())
    found = expected - sum(left_required.values())

    categories = {}
    for row in exported:
        categories.setdefault(row[2:], set()).add(row[:2])
    duplicates = sum(len(c) - 1 for c in categories.values() if len(c) > 1)
    wrong = wrong_rows(exported, required, optional)
    # Wrong rows whose product is right but whose category is not, as against misread text.
    known = {row[2:] for source in (required, optional) for row in source}
    misfiled = sum(1 for row in wrong if row[2:] in known)
    return {
        "expected": expected,
        "optionalPresale": sum(optional.values()),
        "exportedRows": len(exported),
        "distinct": len(categories),
        "correct": correct,
        "found": found,
        "recall": found / expected if expected else float("nan"),
        "precision": correct / len(exported) if exported else float("nan"),
        "duplicates": duplicates,
        "missing": [r for r, n in left_required.items() for _ in range(n)],
        "wrong": wrong,
        "misfiled": misfiled,
    }


def wrong_rows(exported, required, optional):
    pool = {}
    for source in (required, optional):
        for row, n in source.items():
            pool[row] = pool.get(row, 0) + n
    wrong = []
    for row in exported:
        if pool.get(row, 0) > 0:
            pool[row] -= 1
        else:
            wrong.append(row)
    return wrong


def peak_rss_mib(time_report):
    try:
        with open(time_report) as f:
            for line in f:
                if "Maximum resident set size" in line:
                    return int(line.rsplit(":", 1)[1]) / 1024.0
    except OSError:
        pass
    return float("nan")


def frames_bytes(data_dir):
    """Bytes of the raw frame files under every run's turbo/frames folder."""
    total = 0
    runs = os.path.join(data_dir, "runs")
    try:
        run_ids = os.listdir(runs)
    except OSError:
        return 0
    for run_id in run_ids:
        frames = os.path.join(runs, run_id, "turbo", "frames")
        try:
            with os.scandir(frames) as entries:
                for entry in entries:
                    try:
                        total += entry.stat(follow_symlinks=False).st_size
                    except OSError:
                        pass
        except OSError:
            pass
    return total


class FramesWatch:
    """Samples the size of turbo/frames twice a second while the runner runs."""

    def __init__(self, data_dir):
        self.data_dir, self.peak, self.last = data_dir, 0, 0
        self.done = threading.Event()
        self.thread = threading.Thread(target=self.loop, daemon=True)
        self.thread.start()

    def loop(self):
        while not self.done.wait(0.5):
            self.last = frames_bytes(self.data_dir)
            self.peak = max(self.peak, self.last)

    def stop(self):
        self.done.set()
        self.thread.join()
        self.last = frames_bytes(self.data_dir)
        self.peak = max(self.peak, self.last)


def run_logs(data_dir):
    """The events of every run's log in the data folder, in order."""
    events = []
    for path in sorted(glob.glob(os.path.join(data_dir, "runs", "*", "logs", "collector.jsonl"))):
        with open(path, encoding="utf-8") as f:
            for raw in f:
                try:
                    events.append(json.loads(raw))
                except ValueError:
                    continue
    return events


def turbo_time_split(data_dir):
    """The turbo engine's account of its busy time (logged after each category; the last holds
    the whole run's figures)."""
    found = [e["details"] for e in run_logs(data_dir) if e.get("message") == "turbo_time_split" and e.get("details")]
    return found[-1] if found else None


def turbo_failure(data_dir):
    """The last error or warning line of the run's log, as a failure's cause."""
    found = [e.get("message", "") for e in run_logs(data_dir) if e.get("level") in ("error", "warning")]
    return found[-1] if found else None


# The kinds of work the turbo engine times, in its own words.
TURBO_WORK = [("scan_status", "list-end checks"), ("screen_reading", "  of them whole-screen readings"),
              ("frame_analysis", "frame analyses"), ("stationary_proof", "stationary proofs"),
              ("rail_reading", "  of them rail readings"), ("rescan", "rescan steps"),
              ("card_recognition", "card recognitions"), ("commit", "commits"), ("navigation", "navigation"),
              ("frame_storage", "raw frame writes/removals")]


def report_turbo_split(split, wall):
    print("turbo busy time      (workers run side by side; wall %.1f s)" % wall)
    for key, label in TURBO_WORK:
        seconds, calls = float(split.get(key + "_s", 0)), int(split.get(key + "_n", 0))
        print("  %-32s %7.1f s  %6d calls  %6.0f ms each" % (label, seconds, calls, 1000 * seconds / calls if calls else 0))


def run_runner(children, runner, env, data_dir, settings_file, workbook, time_report, timeout, verbose, runs=1,
               turbo_minimum_free_disk=None):
    args = ["/usr/bin/time", "-v", "-o", time_report, runner, "--data", data_dir, "--settings", settings_file,
            "--start", "--export", workbook, "--timeout", str(timeout * runs)] + (["--runs", str(runs)] if runs > 1 else [])
    if turbo_minimum_free_disk is not None:
        args += ["--turbo-minimum-free-disk", str(turbo_minimum_free_disk)]
    started = time.monotonic()
    proc = children.start(args, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, text=True)
    frames = FramesWatch(data_dir)
    lines, metrics, exit_line, memory, split, turbo = [], None, None, [], None, None
    first_running = completed = None
    last_shown = None
    for raw in proc.stdout:
        raw = raw.strip()
        if not raw:
            continue
        try:
            line = json.loads(raw)
        except ValueError:
            continue
        lines.append(line)
        now = time.monotonic() - started
        if line.get("state") == "running" and first_running is None:
            first_running = now
        if line.get("state") == "completed" and completed is None:
            completed = now
        if line.get("event") == "screenMetrics":
            metrics = line
        if line.get("event") == "runMemory":
            memory.append(line)
        if line.get("event") == "timeSplit":
            split = line
        if line.get("event") == "turboDiagnostics":
            turbo = line
        if line.get("event") == "exit":
            exit_line = line
        if verbose and "state" in line:
            shown = (line["state"], line["products"] // 10)
            if shown != last_shown:
                # Why a run waits: the state's message and the banner, when there are any.
                why = " | ".join(t for t in (line.get("message"), line.get("banner")) if t)
                print("  %6.1fs %-16s products %4d  %s%s" % (now, line["state"], line["products"], line["category"],
                                                             "  (" + why + ")" if why else ""), flush=True)
                last_shown = shown
        elif verbose and "event" in line and line["event"] not in ("screenMetrics", "turboDiagnostics"):
            print("  %6.1fs %s" % (now, raw), flush=True)
    status = proc.wait()
    wall = time.monotonic() - started
    children.stop(proc)
    frames.stop()
    return {"status": status, "wall": wall, "lines": lines, "metrics": metrics, "split": split, "exit": exit_line,
            "turboSplit": turbo_time_split(data_dir), "turboFailure": turbo_failure(data_dir),
            "firstRunning": first_running, "completed": completed, "peakMiB": peak_rss_mib(time_report),
            "memory": memory, "runs": runs, "turbo": turbo, "peakFramesMiB": frames.peak / 1048576.0,
            "framesLeftBytes": frames.last}


def measure(speed, options, children, scratch_root):
    scratch = tempfile.mkdtemp(prefix="collection-%s-" % speed, dir=scratch_root)
    catalogue = os.path.join(scratch, "store.json")
    subprocess.run([PYTHON, GENERATOR, "--seed", str(options.seed), "--products", str(options.products),
                    "--primaries", str(options.primaries), "--shapes", options.shapes, "--output", catalogue], check=True)

    env = start_display(children, scratch)
    control_path = os.path.join(scratch, "control.sock")
    sim_log = open(os.path.join(scratch, "simulator.log"), "wb")
    sim = children.start([options.simulator, "--catalogue", catalogue, "--control", control_path],
                         env=env, stdout=sim_log, stderr=sim_log)
    control = Control(control_path, sim)
    try:
        state = wait_for_window(control)
        data_dir = os.path.join(scratch, "data")
        settings_file = os.path.join(scratch, "settings.json")
        write_operator_settings(control, state, data_dir, settings_file, speed)
        truth_path = os.path.join(scratch, "truth.json")
        control.command("groundtruth " + truth_path)
        with open(truth_path, encoding="utf-8") as f:
            truth = json.load(f)

        workbook = os.path.join(scratch, "store.xlsx")
        run = run_runner(children, options.runner, env, data_dir, settings_file, workbook,
                         os.path.join(scratch, "time.txt"), options.timeout, not options.quiet, options.repeat,
                         options.turbo_minimum_free_disk)
    finally:
        control.close()
        children.stop(sim)

    result = {"speed": speed, "run": run, "scratch": scratch}
    if run["status"] != 0 or not os.path.exists(workbook):
        result["error"] = "runner exit status %s" % run["status"]
        return result
    reader = subprocess.run([PYTHON, WORKBOOK_READER, workbook], capture_output=True, text=True)
    if reader.returncode != 0:
        result["error"] = "workbook reader failed: " + reader.stderr.strip()
        return result
    result["comparison"] = compare(truth, json.loads(reader.stdout))
    return result


def pct(x):
    return "%.1f%%" % (100 * x) if x == x else "n/a"


def report(result):
    run = result["run"]
    print("\n== speed %s ==" % result["speed"])
    print("wall time            %.1f s (runner process; collecting %s s from first 'running' to 'completed')"
          % (run["wall"], "%.1f" % (run["completed"] - run["firstRunning"])
             if run["completed"] is not None and run["firstRunning"] is not None else "n/a"))
    print("peak memory (RSS)    %.1f MiB" % run["peakMiB"])
    if run["turbo"] is not None or run["peakFramesMiB"] > 0:
        print("turbo/frames         peak %.1f MiB on disk (sampled every 0.5 s), %d bytes left at the end"
              % (run["peakFramesMiB"], run["framesLeftBytes"]))
    t = run["turbo"]
    if t:
        print("turbo diagnostics    %.1f mirror fps, %.0f px/s scrolled (means while capturing), "
              "%.0f%% frames qualified, %d blurred, "
              "%d loading, %d same-screen skips, %d fast + %d accurate OCR requests, engine peak %.1f MiB of frames"
              % (t["mirrorFramesPerSecond"], t["scrollPixelsPerSecond"], 100 * t["qualifiedFrameRatio"],
                 t["blurRejectCount"], t["loadingRejectCount"], t["sameScreenSkipCount"], t["fastOCRRequestCount"],
                 t["accurateOCRRequestCount"], t["peakTemporaryDiskBytes"] / 1048576.0))
    if run["runs"] > 1:
        # One process, several runs: the resident memory after each shows whether it grows.
        print("runs in one process  %d; wall time per run %.1f s; the figures below are of the last run"
              % (run["runs"], run["wall"] / run["runs"]))
        for m in run["memory"]:
            print("  after run %d: resident %.0f MiB, peak so far %.0f MiB" % (m["run"], m["residentMiB"], m["peakMiB"]))
        if len(run["memory"]) > 1:
            print("  resident growth from run 1 to run %d: %+.0f MiB"
                  % (run["memory"][-1]["run"], run["memory"][-1]["residentMiB"] - run["memory"][0]["residentMiB"]))
    if run.get("turboSplit"):
        report_turbo_split(run["turboSplit"], run["wall"] / run["runs"])
    if "error" in result:
        print("FAILED: %s (files in %s; removed at the end unless --keep)" % (result["error"], result["scratch"]))
        if run.get("turboFailure"):
            print("  last error in the run's log: %s" % run["turboFailure"])
        for line in run["lines"][-8:]:
            print("  ", json.dumps(line, ensure_ascii=False))
        return
    c = result["comparison"]
    print("products             %d distinct, %d rows exported; %d expected (+%d optional presale)"
          % (c["distinct"], c["exportedRows"], c["expected"], c["optionalPresale"]))
    print("products per minute  %.1f" % (c["distinct"] / (run["wall"] / run["runs"] / 60)))
    print("recall               %s (%d of %d)" % (pct(c["recall"]), c["found"], c["expected"]))
    print("precision            %s (%d of %d rows correct)" % (pct(c["precision"]), c["correct"], c["exportedRows"]))
    print("duplicates           %d" % c["duplicates"])
    print("wrong rows           %d, of which %d a known product under another category"
          % (len(c["wrong"]), c["misfiled"]))
    m = run["metrics"]
    if m:
        wall, recog, commit = run["wall"] / run["runs"], m["recognitionSeconds"], m["commitSeconds"]
        # Shares of the whole run: the rest is waiting for stable frames, scroll pauses,
        # navigation and start-up.
        print("screens              %d read, %d recognitions" % (m["screens"], m["recognitions"]))
        print("recognising          %.1f s = %s of wall time" % (recog, pct(recog / wall)))
        print("committing           %.1f s = %s of wall time" % (commit, pct(commit / wall)))
        print("waiting/navigation   %.1f s = %s of wall time" % (wall - recog - commit, pct((wall - recog - commit) / wall)))
    if run["split"]:
        report_split(run["split"], run["wall"] / run["runs"])
    for row in c["missing"][:10]:
        print("  missing:    %s" % " | ".join(str(v) for v in row))
    for row in c["wrong"][:10]:
        print("  unexpected: %s" % " | ".join(str(v) for v in row))


# The engine's own account of its time, in the runner's key order.
SPLIT_KINDS = [("stableFrameWait", "frames"), ("recognition", "recognise"), ("transitionWait", "unchanged"),
               ("confirmation", "confirm"), ("recovery", "recover"), ("commit", "commit"),
               ("scrollPause", "pause"), ("scrolling", "scroll"), ("categoryAdvance", "advance"), ("other", "other")]


def report_split(split, wall):
    """Seconds per category: stable-frame waits, recognition of screens that were collected,
    confirmations (screens read while waiting for the screen to change or the category to be
    confirmed, and recovery), commits, scroll pauses, scroll posting, category advances."""
    rows = split["categories"]
    width = max([len("category")] + [len(r["category"]) for r in rows])
    print("time split (s)       preparation %.1f; per category:" % split["preparationSeconds"])
    print("  " + "category".ljust(width) + "".join(" %9s" % short for _, short in SPLIT_KINDS) + " %9s" % "screens")
    totals = {key: 0.0 for key, _ in SPLIT_KINDS}
    screens = 0
    for r in rows:
        print("  " + r["category"].ljust(width) + "".join(" %9.1f" % r.get(key, 0.0) for key, _ in SPLIT_KINDS)
              + " %9d" % r["screens"])
        for key, _ in SPLIT_KINDS:
            totals[key] += r.get(key, 0.0)
        screens += r["screens"]
    print("  " + "all".ljust(width) + "".join(" %9.1f" % totals[key] for key, _ in SPLIT_KINDS) + " %9d" % screens)
    engine = sum(totals.values())
    print("  outside the engine (start-up, preparation, export): %.1f s of %.1f s" % (wall - engine, wall))


def summary(results):
    header = ["speed", "wall s", "products", "per min", "recall", "precision", "dupes", "peak MiB",
              "frames MiB", "recognising", "committing", "waiting"]
    rows = []
    for r in results:
        run, c, m = r["run"], r.get("comparison"), r["run"]["metrics"]
        wall = run["wall"] / run["runs"]
        rows.append([
            r["speed"],
            "%.1f" % run["wall"],
            str(c["distinct"]) if c else "failed",
            "%.1f" % (c["distinct"] / (wall / 60)) if c else "-",
            pct(c["recall"]) if c else "-",
            pct(c["precision"]) if c else "-",
            str(c["duplicates"]) if c else "-",
            "%.0f" % run["peakMiB"],
            "%.0f" % run["peakFramesMiB"] if r["speed"] == "turbo" else "-",
            pct(m["recognitionSeconds"] / wall) if m else "-",
            pct(m["commitSeconds"] / wall) if m else "-",
            pct((wall - m["recognitionSeconds"] - m["commitSeconds"]) / wall) if m else "-",
        ])
    widths = [max(len(h), *(len(row[i]) for row in rows)) for i, h in enumerate(header)]
    print("\n" + "  ".join(h.rjust(w) for h, w in zip(header, widths)))
    print("  ".join("-" * w for w in widths))
    for row in rows:
        print("  ".join(v.rjust(w) for v, w in zip(row, widths)))


def clean_up(children, scratch_root, keep):
    """Stops every child process and removes the scratch folder unless it is to be kept."""
    # Signals during clean-up must not leave processes behind.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    signal.signal(signal.SIGTERM, signal.SIG_IGN)
    children.stop_all()
    if keep:
        print("kept %s" % scratch_root, file=sys.stderr)
    else:
        shutil.rmtree(scratch_root, ignore_errors=True)


def main():
    build = os.path.join(SOURCE, "build")
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seed", type=int, default=3)
    parser.add_argument("--products", type=int, default=230)
    parser.add_argument("--primaries", type=int, default=8)
    parser.add_argument("--shapes", default="plain",
                        help="the generator's shape sets, comma-separated (varied: those of real stores)")
    parser.add_argument("--speeds", default="normal,high", help="comma-separated, from normal, high and turbo")
    parser.add_argument("--turbo-minimum-free-disk", type=int, default=None, metavar="BYTES",
                        help="free space a turbo run needs to start (default: the application's 20 GB)")
    parser.add_argument("--timeout", type=float, default=1800, help="runner time-out per speed, seconds")
    parser.add_argument("--runner", default=os.path.join(build, "tests", "composition-e2e", "composed-collector-runner"))
    parser.add_argument("--simulator", default=os.path.join(build, "tools", "mirror-simulator", "mirror-simulator"))
    parser.add_argument("--repeat", type=int, default=1,
                        help="runs of the store in one runner process (memory across runs); default 1")
    parser.add_argument("--keep", action="store_true", help="keep the temporary folders")
    parser.add_argument("--quiet", action="store_true", help="no progress lines")
    options = parser.parse_args()
    speeds = [s.strip() for s in options.speeds.split(",") if s.strip()]
    for s in speeds:
        if s not in ("normal", "high", "turbo"):
            parser.error("unknown speed " + s)
    for path in (options.runner, options.simulator):
        if not os.access(path, os.X_OK):
            parser.error("missing %s (build it: cd build && ninja composed-collector-runner mirror-simulator)" % path)

    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGHUP, on_signal)
    children = Children()
    scratch_root = tempfile.mkdtemp(prefix="measure-collection-")
    results = []
    print("store: --seed %d --products %d --primaries %d --shapes %s; speeds %s"
          % (options.seed, options.products, options.primaries, options.shapes, ", ".join(speeds)), flush=True)
    try:
        for speed in speeds:
            print("\n-- collecting at speed %s" % speed, flush=True)
            try:
                result = measure(speed, options, children, scratch_root)
            finally:
                children.stop_all()
            results.append(result)
            report(result)
        summary(results)
    except (KeyboardInterrupt, Interrupted) as why:
        print("\ninterrupted (%s); cleaning up" % (str(why) or "SIGINT"), file=sys.stderr)
        return 130
    except (Failure, subprocess.CalledProcessError, OSError) as error:
        print("\nfailed: %s" % error, file=sys.stderr)
        return 1
    finally:
        clean_up(children, scratch_root, options.keep)
    return 0 if all("error" not in r for r in results) else 1


if __name__ == "__main__":
    sys.exit(main())
