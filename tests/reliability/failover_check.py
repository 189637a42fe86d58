#!/usr/bin/python3
"""Judges the history of a failover test (failover_test.sh) against what the
directory holds afterwards.

    failover_check.py RUN

RUN holds the history (one line per call: W for setsso, N for names, I for
an import; tab-separated), the faults, the final SSOName of every person
note, the final name cache and every name cache that names wrote with exit
0.  A call's outcome is ok (acknowledged), refused (the tool said nothing
was written), unknown (the connection was lost: it may have committed) or
hung (the tool did not return within a minute).  The rules:

- every acknowledged setsso is in the directory: its note holds its value,
  or the value of a write of that note that did not end before it began;
- a note holds no value that was refused or never sent;
- every import is there whole or not at all: acknowledged ones whole,
  refused ones not at all;
- every name cache that names wrote with exit 0 lists every person of the
  start, and each import it lists, whole;
- no call hung.

Prints, per fault, the time from the fault to the first acknowledged write
that started after it, and the writes acknowledged, retried and lost among
those that started between it and the next fault; exits 1 when a rule does
not hold.
"""
import collections
import os
import re
import sys


def read_lines(path):
    with open(path, encoding="utf-8", newline="") as f:
        return [line.rstrip("\n") for line in f]


def main(run):
    writes = collections.OrderedDict()  # (note, value) -> attempts
    names_calls, imports = [], []
    for line in read_lines(os.path.join(run, "history")):
        fields = line.split("\t")
        if fields[0] == "W":
            _, client, note, value, attempt, start, end, outcome = fields[:8]
            writes.setdefault((note, value), []).append(
                dict(client=client, start=float(start), end=float(end), outcome=outcome))
        elif fields[0] == "N":
            _, seq, start, end, outcome = fields[:5]
            names_calls.append(dict(seq=seq, start=float(start), end=float(end), outcome=outcome))
        elif fields[0] == "I":
            _, batch, start, end, outcome = fields[:5]
            imports.append(dict(batch=batch, start=float(start), end=float(end), outcome=outcome))
    faults = []
    for line in read_lines(os.path.join(run, "faults")):
        fields = line.split("\t")
        if fields[0] == "F":
            faults.append(dict(kind=fields[1], node=fields[2], at=float(fields[3])))
    final = {}
    for line in read_lines(os.path.join(run, "final")):
        note, _, value = line.partition("\t")
        final[note] = value

    problems = []

    # A logical write: one value sent to one note, with all its attempts.
    logical = []
    for (note, value), attempts in writes.items():
        outcomes = {a["outcome"] for a in attempts}
        status = "ok" if "ok" in outcomes else "unknown" if outcomes & {"unknown", "hung"} else "refused"
        logical.append(dict(note=note, value=value, status=status, attempts=attempts,
                            start=min(a["start"] for a in attempts),
                            end=max(a["end"] for a in attempts)))
        if "hung" in outcomes:
            problems.append("setsso of %r on note %s did not return within a minute" % (value, note))
    by_value = {(w["note"], w["value"]): w for w in logical}

    lost = []
    for w in logical:
        held = final.get(w["note"], "")
        source = by_value.get((w["note"], held))
        if w["status"] != "ok" or held == w["value"]:
            continue
        # Lost when what the note holds was written by a call that ended
        # before this one began, or was never written by a call at all.
        if source is None or source["end"] < w["start"]:
            lost.append(w)
            problems.append("acknowledged setsso of %r on note %s is lost: the note holds %r"
                            % (w["value"], w["note"], held))
    for note, held in final.items():
        if held == "":
            continue
        source = by_value.get((note, held))
        if source is None:
            problems.append("note %s holds %r, which no call sent to it" % (note, held))
        elif source["status"] == "refused":
            problems.append("note %s holds %r, whose every call was refused" % (note, held))

    # Imports: each batch whole or not at all in the final cache.
    final_cache = read_lines(os.path.join(run, "final.cache"))
    batch_count = collections.Counter()
    for line in final_cache:
        m = re.match(r"^ *\d+ Batch(\d+) Member\d+-Łódź\r$", line)
        if m:
            batch_count[m.group(1)] += 1
    for i in imports:
        n = batch_count.get(i["batch"], 0)
        if i["outcome"] == "hung":
            problems.append("import of batch %s did not return within a minute" % i["batch"])
        if n not in (0, 20):
            problems.append("import of batch %s is half applied: %d of 20 persons" % (i["batch"], n))
        elif i["outcome"] == "ok" and n != 20:
            problems.append("acknowledged import of batch %s is missing" % i["batch"])
        elif i["outcome"] == "refused" and n != 0:
            problems.append("refused import of batch %s is there" % i["batch"])

    # Name caches: complete, well formed, imports whole.
    base_ids = {line.split()[0] for line in read_lines(os.path.join(run, "base.cache"))}
    checked = 0
    for call in names_calls:
        if call["outcome"] == "hung":
            problems.append("names run %s did not return within a minute" % call["seq"])
        if call["outcome"] != "ok":
            continue
        path = os.path.join(run, "caches", call["seq"])
        with open(path, "rb") as f:
            data = f.read()
        text = data.decode("utf-8")
        lines = text.split("\r\n")
        if lines[-1] != "":
            problems.append("name cache %s does not end with a whole line" % call["seq"])
        ids, batches = set(), collections.Counter()
        for line in lines[:-1]:
            if len(line) < 13 or not line[:12].strip().isdigit() or line[12] != " ":
                problems.append("name cache %s has a line out of form: %r" % (call["seq"], line))
                break
            ids.add(line[:12].strip())
            m = re.match(r"^Batch(\d+) Member\d+-Łódź$", line[13:])
            if m:
                batches[m.group(1)] += 1
        if not base_ids <= ids:
            problems.append("name cache %s lacks %d of the persons of the start"
                            % (call["seq"], len(base_ids - ids)))
        for batch, n in batches.items():
            if n != 20:
                problems.append("name cache %s lists %d of the 20 persons of batch %s"
                                % (call["seq"], n, batch))
        checked += 1

    # Per fault: the window and the counts of its phase.
    acked = sorted((w for w in logical if w["status"] == "ok"), key=lambda w: w["end"])
    total = dict(acknowledged=0, retried=0, lost=0, unknown=0)
    for k, f in enumerate(faults):
        until = faults[k + 1]["at"] if k + 1 < len(faults) else float("inf")
        first = min((a["end"] for w in acked for a in w["attempts"]
                     if a["outcome"] == "ok" and a["start"] > f["at"]), default=None)
        phase = [w for w in logical if f["at"] <= w["start"] < until]
        counts = dict(
            acknowledged=sum(w["status"] == "ok" for w in phase),
            retried=sum(len(w["attempts"]) > 1 for w in phase),
            lost=sum(w in lost for w in phase),
            unknown=sum(w["status"] == "unknown" for w in phase))
        for key in total:
            total[key] += counts[key]
        window = "%.1f s" % (first - f["at"]) if first is not None else "none"
        waits = [w["end"] - w["start"] for w in phase if w["attempts"][0]["client"] == "patient"]
        patient = (", the longest patient setsso %.1f s" % max(waits)) if waits else ""
        print("fault %d, %s of node %s: first acknowledged write after %s; %d writes acknowledged, "
              "%d retried, %d lost, %d unknown%s"
              % (k + 1, f["kind"], f["node"], window, counts["acknowledged"], counts["retried"],
                 counts["lost"], counts["unknown"], patient))
    print("in all: %d setsso calls for %d values, %d acknowledged, %d lost; %d imports, "
          "%d name caches checked"
          % (sum(len(w["attempts"]) for w in logical), len(logical),
             sum(w["status"] == "ok" for w in logical), len(lost), len(imports), checked))
    for p in problems:
        print("FAILED: " + p)
    print("failover test: %s" % ("every rule holds" if not problems else
                                 "%d violations" % len(problems)))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
