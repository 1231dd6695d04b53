#!/usr/bin/python3
"""Measures a whole-store collection by the composed application path on the phone simulator.

For each store (one seed, or a range of seeds with --seeds) and each collection speed: a
generated store on a private Xvfb display, the headless runner started under /usr/bin/time -v,
and the exported workbook compared with the simulator's ground truth. Prints one block and one
line per store and speed, and a summary table. A store that fails, stops for the operator or
times out at one speed does not stop the others. Standard library only.
"""
import argparse
import glob
import json
import re
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

from store_truth import compare

SOURCE = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
PYTHON = "/usr/bin/python3"
GENERATOR = os.path.join(SOURCE, "tools", "mirror-simulator", "generate_catalogue.py")
WORKBOOK_READER = os.path.join(SOURCE, "tests", "composition-e2e", "read_workbook.py")
# Shapes per seed by its last digit (--mix), so that any part of a range keeps its shapes. real:
# seeds ending in 1-5 plain, in 6-0 the shapes real stores have, one with a 300-product category.
MIXES = {
    "real": ["plain", "plain", "plain", "plain", "plain",
             "plain,flat60,tiny", "plain,sec60,flat", "plain,flat150,wrap", "plain,sec150,tiny,wrap",
             "plain,flat300"],
}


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


def window_size(text):
    """--window WxH: the phone window's size, as the simulator's --size takes it."""
    match = re.fullmatch(r"(\d+)x(\d+)", text or "")
    if not match or not (200 <= int(match.group(1)) <= 2000 and 400 <= int(match.group(2)) <= 4000):
        raise argparse.ArgumentTypeError("a window size is WxH, e.g. 532x1152, not %r" % text)
    return int(match.group(1)), int(match.group(2))


def simulator_command(options, catalogue, control_path):
    command = [options.simulator, "--catalogue", catalogue, "--control", control_path]
    if getattr(options, "window", None):
        command += ["--size", "%dx%d" % options.window]
    return command


def start_display(children, scratch, window=None):
    """A private Xvfb (it picks a free display number itself) with openbox on it, large enough for
    the phone window and its frame."""
    read_end, write_end = os.pipe()
    log = open(os.path.join(scratch, "xvfb.log"), "wb")
    width, height = window or (540, 1170)
    screen = "%dx%dx24" % (max(1280, width + 200), max(1300, height + 130))
    xvfb = children.start(
        ["Xvfb", "-displayfd", str(write_end), "-screen", "0", screen, "-nolisten", "tcp",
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


def peak_rss_mib(time_report):
    try:
        with open(time_report) as f:
            for line in f:
                if "Maximum resident set size" in line:
                    return int(line.rsplit(":", 1)[1]) / 1024.0
    except OSError:
        pass
    return float("nan")


def processor_seconds(time_report):
    """User and system processor seconds of the runner process, as /usr/bin/time -v reports them."""
    found = {}
    try:
        with open(time_report) as f:
            for line in f:
                for key, label in (("user", "User time (seconds)"), ("system", "System time (seconds)")):
                    if label in line:
                        found[key] = float(line.rsplit(":", 1)[1])
    except (OSError, ValueError):
        pass
    return (found["user"], found["system"]) if len(found) == 2 else None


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


def log_tail(data_dir, count=8):
    """The last lines of the latest run's collector.jsonl."""
    paths = sorted(glob.glob(os.path.join(data_dir, "runs", "*", "logs", "collector.jsonl")), key=os.path.getmtime)
    if not paths:
        return []
    with open(paths[-1], encoding="utf-8", errors="replace") as f:
        return [raw.rstrip("\n") for raw in f.readlines()[-count:]]


def turbo_failure(data_dir):
    """The last error or warning line of the run's log, as a failure's cause."""
    found = [e.get("message", "") for e in run_logs(data_dir) if e.get("level") in ("error", "warning")]
    return found[-1] if found else None


# The kinds of work the turbo engine times, in its own words.
TURBO_WORK = [("scan_status", "list-end checks"), ("screen_reading", "  of them whole-screen readings"),
              ("list_end_band", "  of them band readings"),
              ("frame_analysis", "frame analyses"), ("stationary_proof", "stationary proofs"),
              ("rail_reading", "  of them rail readings"), ("rescan", "rescan steps"),
              ("card_recognition", "card recognitions"), ("commit", "commits"), ("navigation", "navigation"),
              ("frame_storage", "raw frame writes/removals")]


def report_turbo_split(split, wall):
    print("turbo busy time      (workers run side by side; wall %.1f s)" % wall)
    for key, label in TURBO_WORK:
        seconds, calls = float(split.get(key + "_s", 0)), int(split.get(key + "_n", 0))
        print("  %-32s %7.1f s  %6d calls  %6.0f ms each" % (label, seconds, calls, 1000 * seconds / calls if calls else 0))


class OperatorWatch:
    """Stops the runner ("stop" on its standard input) once its run has waited for the operator
    for grace seconds: no operator comes in a measurement, and the rest of the range goes on."""

    def __init__(self, proc, grace):
        self.proc, self.grace = proc, grace
        self.lock = threading.Lock()
        self.waiting_since = None
        self.stopped = None  # the state line that was waiting when the run was stopped
        self.done = threading.Event()
        self.thread = threading.Thread(target=self.loop, daemon=True)
        self.thread.start()

    def saw(self, line):
        with self.lock:
            if line.get("state") == "waitingForUser":
                if self.waiting_since is None:
                    self.waiting_since = (time.monotonic(), line)
                else:
                    self.waiting_since = (self.waiting_since[0], line)
            elif "state" in line:
                self.waiting_since = None

    def loop(self):
        while not self.done.wait(1.0):
            with self.lock:
                since = self.waiting_since
            if since is None or self.stopped is not None or time.monotonic() - since[0] < self.grace:
                continue
            self.stopped = since[1]
            try:
                self.proc.stdin.write("stop\n")
                self.proc.stdin.flush()
            except (OSError, ValueError):
                pass

    def stop(self):
        self.done.set()
        self.thread.join()


def outcome_of(status, last_state, stopped, cause=None):
    """completed, stopped for the operator, failed or timed out, with where and why."""
    where = ""
    if last_state:
        where = "%s, %d products" % (last_state.get("category") or "-", last_state.get("products", 0))
    if status == 0:
        return "completed", ""
    because = "; log: " + cause if cause else ""
    # A turbo run stops for the operator: idle with the banner.
    if stopped is None and status == 2 and last_state and last_state.get("state") == "idle" and last_state.get("banner"):
        stopped = last_state
    if stopped is not None:
        return "operator", "%s, %d products: %s%s" % (stopped.get("category") or "-", stopped.get("products", 0),
                                                       stopped.get("banner") or stopped.get("message") or "", because)
    if status == 3:
        return "timeout", "state %s at %s%s" % (last_state.get("state") if last_state else "-", where, because)
    why = " | ".join(t for t in ((last_state or {}).get("message"), (last_state or {}).get("banner")) if t)
    return "failed", "exit status %s at %s: %s%s" % (status, where, why, because)


def stop_cause(data_dir):
    """The last logged event of the latest run that names an error: its message and error."""
    paths = sorted(glob.glob(os.path.join(data_dir, "runs", "*", "logs", "collector.jsonl")), key=os.path.getmtime)
    cause = None
    for path in paths[-1:]:
        with open(path, encoding="utf-8", errors="replace") as f:
            for raw in f:
                try:
                    event = json.loads(raw)
                except ValueError:
                    continue
                details = event.get("details") or {}
                if isinstance(details, dict) and details.get("error"):
                    cause = "%s %s" % (event.get("message", ""), details["error"])
    return cause


def run_runner(children, runner, env, data_dir, settings_file, workbook, time_report, timeout, verbose, runs=1,
               turbo_minimum_free_disk=None, operator_grace=60.0):
    args = ["/usr/bin/time", "-v", "-o", time_report, runner, "--data", data_dir, "--settings", settings_file,
            "--start", "--export", workbook, "--timeout", str(timeout * runs)] + (["--runs", str(runs)] if runs > 1 else [])
    if turbo_minimum_free_disk is not None:
        args += ["--turbo-minimum-free-disk", str(turbo_minimum_free_disk)]
    started = time.monotonic()
    proc = children.start(args, env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    frames = FramesWatch(data_dir)
    operator = OperatorWatch(proc, operator_grace)
    lines, metrics, exit_line, memory, split, turbo = [], None, None, [], None, None
    last_state = None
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
        operator.saw(line)
        if "state" in line:
            last_state = line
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
    operator.stop()
    children.stop(proc)
    frames.stop()
    outcome, where = outcome_of(status, last_state, operator.stopped, None if status == 0 else stop_cause(data_dir))
    return {"status": status, "wall": wall, "lines": lines, "metrics": metrics, "split": split, "exit": exit_line,
            "outcome": outcome, "where": where, "lastState": last_state, "logTail": log_tail(data_dir),
            "turboSplit": turbo_time_split(data_dir), "turboFailure": turbo_failure(data_dir),
            # The log's warnings of categories the walk saw and did not collect.
            "leftOut": [e["message"] for e in run_logs(data_dir) if e.get("message", "").startswith("分类未采集")],
            "firstRunning": first_running, "completed": completed, "peakMiB": peak_rss_mib(time_report),
            "processor": processor_seconds(time_report),
            "memory": memory, "runs": runs, "turbo": turbo, "peakFramesMiB": frames.peak / 1048576.0,
            "framesLeftBytes": frames.last}


def measure(speed, store, options, children, scratch_root):
    seed, shapes = store
    scratch = tempfile.mkdtemp(prefix="collection-%d-%s-" % (seed, speed), dir=scratch_root)
    result = {"speed": speed, "seed": seed, "shapes": shapes, "scratch": scratch}
    try:
        measure_into(result, speed, store, options, children, scratch)
    except (Failure, subprocess.CalledProcessError, OSError) as error:
        result["error"] = str(error)
    return result


def measure_into(result, speed, store, options, children, scratch):
    seed, shapes = store
    catalogue = os.path.join(scratch, "store.json")
    subprocess.run([PYTHON, GENERATOR, "--seed", str(seed), "--products", str(options.products),
                    "--primaries", str(options.primaries), "--shapes", shapes, "--output", catalogue], check=True)

    env = start_display(children, scratch, options.window)
    control_path = os.path.join(scratch, "control.sock")
    sim_log = open(os.path.join(scratch, "simulator.log"), "wb")
    sim = children.start(simulator_command(options, catalogue, control_path),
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
        result["expected"] = compare(truth, {"products": []})["expected"]

        workbook = os.path.join(scratch, "store.xlsx")
        timeout = options.turbo_timeout if speed == "turbo" and options.turbo_timeout else options.timeout
        run = run_runner(children, options.runner, env, data_dir, settings_file, workbook,
                         os.path.join(scratch, "time.txt"), timeout, not options.quiet, options.repeat,
                         options.turbo_minimum_free_disk, options.operator_grace)
    finally:
        if options.keep:
            # Where every click and wheel step landed, for a run that went astray.
            try:
                control.command("eventlog " + os.path.join(scratch, "input-events.jsonl"))
            except (OSError, Failure):
                pass
        control.close()
        children.stop(sim)

    result["run"] = run
    if run["status"] != 0 or not os.path.exists(workbook):
        result["error"] = "runner exit status %s" % run["status"]
        return
    reader = subprocess.run([PYTHON, WORKBOOK_READER, workbook], capture_output=True, text=True)
    if reader.returncode != 0:
        result["error"] = "workbook reader failed: " + reader.stderr.strip()
        return
    result["comparison"] = compare(truth, json.loads(reader.stdout))


def pct(x):
    return "%.1f%%" % (100 * x) if x == x else "n/a"


def report(result):
    print("\n== seed %d, shapes %s, speed %s ==" % (result["seed"], result["shapes"], result["speed"]))
    if "run" not in result:
        print("FAILED before the runner: %s (files in %s)" % (result["error"], result["scratch"]))
        return
    run = result["run"]
    print("wall time            %.1f s (runner process; collecting %s s from first 'running' to 'completed')"
          % (run["wall"], "%.1f" % (run["completed"] - run["firstRunning"])
             if run["completed"] is not None and run["firstRunning"] is not None else "n/a"))
    print("peak memory (RSS)    %.1f MiB" % run["peakMiB"])
    if run.get("processor"):
        user, system = run["processor"]
        print("processor time       %.1f s (user %.1f, system %.1f; %.2f cores on average)"
              % (user + system, user, system, (user + system) / run["wall"] if run["wall"] else 0))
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
        print("outcome              %s: %s" % (run["outcome"], run["where"]))
        if run.get("turboFailure"):
            print("  last error in the run's log: %s" % run["turboFailure"])
        for line in run["lines"][-8:]:
            print("  ", json.dumps(line, ensure_ascii=False))
        print("  the run's collector.jsonl ends:")
        for line in run["logTail"]:
            print("    " + line)
        return
    c = result["comparison"]
    print("products             %d distinct, %d rows exported; %d expected (+%d optional presale)"
          % (c["distinct"], c["exportedRows"], c["expected"], c["optionalPresale"]))
    print("products per minute  %.1f" % (c["distinct"] / (run["wall"] / run["runs"] / 60)))
    print("recall               %s (%d of %d)" % (pct(c["recall"]), c["found"], c["expected"]))
    print("precision            %s (%d of %d rows correct)" % (pct(c["precision"]), c["correct"], c["exportedRows"]))
    print("duplicates           %d" % c["duplicates"])
    print("categories           %d of %d collected%s" % (
        c["categoriesExpected"] - len(c["categoriesMissing"]), c["categoriesExpected"],
        "; missing " + ", ".join(" > ".join(p for p in k if p) for k in c["categoriesMissing"]) if c["categoriesMissing"] else ""))
    print("left out (run log)   %d%s; final banner: %s" % (len(run["leftOut"]), "".join("\n  " + w for w in run["leftOut"]),
                                                         (run["lastState"] or {}).get("banner") or "-"))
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


def figures(r):
    """The row of one store and speed."""
    run, c = r.get("run"), r.get("comparison")
    wall = run["wall"] / run["runs"] if run else None
    if c:
        products = str(c["distinct"])
    elif run and run.get("lastState"):
        products = "%d stored" % run["lastState"].get("products", 0)
    else:
        products = "-"
    outcome = run["outcome"] if run else "error"
    where = run["where"] if run else r.get("error", "")
    return [
        str(r["seed"]), r["shapes"], str(r.get("expected", "-")), r["speed"],
        "%.1f" % run["wall"] if run else "-",
        products,
        "%.1f" % (c["distinct"] / (wall / 60)) if c else "-",
        pct(c["recall"]) if c else "-",
        pct(c["precision"]) if c else "-",
        str(c["duplicates"]) if c else "-",
        "%.0f" % run["peakMiB"] if run else "-",
        "%.0f" % run["peakFramesMiB"] if run and r["speed"] == "turbo" else "-",
        str(run["framesLeftBytes"]) if run and r["speed"] == "turbo" else "-",
        outcome, where,
    ]


HEADER = ["seed", "shapes", "expected", "speed", "wall s", "products", "per min", "recall", "precision", "dupes",
          "peak MiB", "frames MiB", "raw B left", "outcome", "where / why"]


def line(result):
    """One line per store and speed, as soon as it is measured."""
    print("\nstore " + "  ".join("%s %s" % (h, v) for h, v in zip(HEADER, figures(result))), flush=True)


def summary(results):
    rows = [figures(r) for r in results]
    widths = [max(len(h), *(len(row[i]) for row in rows)) for i, h in enumerate(HEADER)]
    print("\n" + "  ".join(h.ljust(w) if i in (1, 13, 14) else h.rjust(w) for i, (h, w) in enumerate(zip(HEADER, widths))))
    print("  ".join("-" * w for w in widths))
    for row in rows:
        print("  ".join(v.ljust(w) if i in (1, 13, 14) else v.rjust(w) for i, (v, w) in enumerate(zip(row, widths))))
    done = sum(1 for r in results if r.get("run") and r["run"]["outcome"] == "completed")
    print("%d of %d completed; load now %.1f" % (done, len(results), os.getloadavg()[0]))


def parse_seeds(text):
    """401-410, 3 or 401,405-407 as a list of seeds in that order."""
    seeds = []
    for part in text.split(","):
        part = part.strip()
        if "-" in part:
            first, last = (int(v) for v in part.split("-", 1))
            if last < first:
                raise ValueError(part)
            seeds += range(first, last + 1)
        elif part:
            seeds.append(int(part))
    if not seeds:
        raise ValueError(text)
    return seeds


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
    parser.add_argument("--seeds", default=None, metavar="RANGE",
                        help="seeds to measure one after the other, e.g. 401-410 or 401,405-407 (instead of --seed)")
    parser.add_argument("--mix", choices=sorted(MIXES), default=None,
                        help="shapes per seed by its last digit, instead of --shapes (real: see README)")
    parser.add_argument("--products", type=int, default=230)
    parser.add_argument("--primaries", type=int, default=8)
    parser.add_argument("--window", type=window_size, default=None, metavar="WxH",
                        help="the phone window's size (the simulator's --size; default its own 540x1170)")
    parser.add_argument("--shapes", default=None,
                        help="the generator's shape sets, comma-separated (varied: those of real stores; "
                             "default plain); with --mix, added to every store's shapes")
    parser.add_argument("--speeds", default="normal,high", help="comma-separated, from normal, high and turbo")
    parser.add_argument("--turbo-minimum-free-disk", type=int, default=None, metavar="BYTES",
                        help="free space a turbo run needs to start (default: the application's 20 GB)")
    parser.add_argument("--timeout", type=float, default=1800, help="runner time-out per speed, seconds")
    parser.add_argument("--turbo-timeout", type=float, default=None, help="runner time-out at turbo (default --timeout)")
    parser.add_argument("--operator-grace", type=float, default=60,
                        help="seconds a run may wait for the operator before it is stopped and counted so")
    parser.add_argument("--runner", default=os.path.join(build, "tests", "composition-e2e", "composed-collector-runner"))
    parser.add_argument("--simulator", default=os.path.join(build, "tools", "mirror-simulator", "mirror-simulator"))
    parser.add_argument("--repeat", type=int, default=1,
                        help="runs of the store in one runner process (memory across runs); default 1")
    parser.add_argument("--keep", action="store_true",
                        help="keep the temporary folders, with the simulator's input log")
    parser.add_argument("--quiet", action="store_true", help="no progress lines")
    options = parser.parse_args()
    try:
        seeds = parse_seeds(options.seeds) if options.seeds else [options.seed]
    except ValueError:
        parser.error("bad --seeds " + options.seeds)
    mix = MIXES[options.mix] if options.mix else None
    added = "," + options.shapes if mix and options.shapes else ""
    stores = [(seed, mix[(seed - 1) % len(mix)] + added if mix else options.shapes or "plain") for seed in seeds]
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
    print("stores: %s; --products %d --primaries %d; speeds %s; load %.1f"
          % ("; ".join("--seed %d --shapes %s" % store for store in stores), options.products, options.primaries,
             ", ".join(speeds), os.getloadavg()[0]), flush=True)
    try:
        for store in stores:
            for speed in speeds:
                print("\n-- collecting seed %d (%s) at speed %s, load %.1f" % (store[0], store[1], speed, os.getloadavg()[0]),
                      flush=True)
                try:
                    result = measure(speed, store, options, children, scratch_root)
                finally:
                    children.stop_all()
                results.append(result)
                report(result)
                line(result)
        summary(results)
    except (KeyboardInterrupt, Interrupted) as why:
        print("\ninterrupted (%s); cleaning up" % (str(why) or "SIGINT"), file=sys.stderr)
        if results:
            summary(results)
        return 130
    except (Failure, subprocess.CalledProcessError, OSError) as error:
        print("\nfailed: %s" % error, file=sys.stderr)
        return 1
    finally:
        clean_up(children, scratch_root, options.keep)
    return 0 if all("error" not in r for r in results) else 1


if __name__ == "__main__":
    sys.exit(main())
