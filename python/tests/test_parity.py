"""The scenario every surface runs (tests/parity.scenario, which says what each line means), on
the Python package: the same codes, in the same order, as the library's own Verifier gives
(tests/parity_test.cpp) and the Node package's two backends (node/test/parity.test.js)."""

from __future__ import annotations

import concurrent.futures
from pathlib import Path
from typing import Dict, List

import stamp

SCENARIO = Path(__file__).resolve().parents[2] / "tests" / "parity.scenario"
SECRET = "the parity scenario's secret, 32 bytes or more"


def test_the_scenario_gives_its_codes_in_order() -> None:
    challenges = stamp.Challenges(SECRET, lifetime=60)
    challenge = challenges.issue()
    verifiers: Dict[str, stamp.Verifier] = {}
    stamps: Dict[str, str] = {}

    def resource_of(r: str) -> str:
        if r.startswith("@challenge"):
            return challenge + r[len("@challenge"):]
        if r.startswith("@forged"):
            return "A" * 76 + r[len("@forged"):]
        return r

    def stamp_of(given: str) -> str:
        if given == "junk":
            return "junk"
        name, _, edit = given.partition("/")
        fields = stamps[name].split(":")
        if edit.startswith("claim="):
            fields[0] = edit[len("claim="):]
        elif edit.startswith("clock="):
            fields[1] = str(int(fields[1]) + int(edit[len("clock="):]))
        elif edit == "flip":
            fields[3] = fields[3][:-1] + ("1" if fields[3][-1] == "0" else "0")
        else:
            assert edit == "", given
        return ":".join(fields)

    def code_of(v: stamp.Verifier, s: str, r: str, client: str) -> str:
        try:
            v.check(s, r, client)
        except stamp.StampError as e:
            return e.code
        return "ok"

    steps = 0
    for line in SCENARIO.read_text().splitlines():
        f = line.split()
        if not f or f[0].startswith("#"):
            continue
        if f[0] == "verifier":
            verifiers[f[1]] = stamp.Verifier(
                int(f[2]),
                concurrency=int(f[3]),
                max_wait=int(f[4]) / 1000,
                challenges=challenges if f[5] == "1" else None,
            )
        elif f[0] == "stamp":
            stamps[f[1]] = stamp.mint(resource_of(f[3]), int(f[2]))
        elif f[0] == "check":
            got = code_of(verifiers[f[1]], stamp_of(f[2]), resource_of(f[3]), "" if f[4] == "-" else f[4])
            assert got == f[5], line
            steps += 1
        elif f[0] == "together":
            v = verifiers[f[1]]
            with concurrent.futures.ThreadPoolExecutor(len(f) - 3) as pool:
                codes: List[str] = list(pool.map(lambda s: code_of(v, stamp_of(s), "r", ""), f[3:]))
            assert ",".join(sorted(codes)) == f[2], line
            steps += 1
        else:
            raise AssertionError(f"unknown directive: {line}")
    assert steps > 10
    for v in verifiers.values():
        v.close()
