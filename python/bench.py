"""Per derivation: Verifier.check and verify against argon2-cffi (Debian: python3-argon2) at the
stamp's parameters (Argon2id, t=1, m=64 MiB, p=4, 32 bytes) in the same process, in alternating
rounds, one call at a time; then checks per second from 16 threads against 1 on
Verifier(concurrency=16).

    python3 python/bench.py [rounds]
"""

from __future__ import annotations

import os
import statistics
import sys
import time
from pathlib import Path
from typing import Callable, Dict, List

from argon2.low_level import Type, hash_secret_raw

sys.path.insert(0, str(Path(__file__).resolve().parent / "tests"))

import stamp  # noqa: E402
from conftest import in_threads, junk  # noqa: E402

RESOURCE = b"bench"
PER_ROUND = 5


def per_call(run: Callable[[], None]) -> float:
    start = time.perf_counter()
    for _ in range(PER_ROUND):
        run()
    return (time.perf_counter() - start) / PER_ROUND


def checks_per_second(verifier: stamp.Verifier, threads: int, count: int) -> float:
    def one(text: str) -> None:
        try:
            verifier.check(text, RESOURCE)
        except stamp.DigestMismatch:
            pass

    return count / in_threads([junk() for _ in range(count)], threads, one)


def main() -> None:
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 15
    # Accepted stamps for the checks, one per call (each is spent); minted at difficulty 0.
    stamps = [stamp.mint(RESOURCE, 0) for _ in range((rounds + 1) * PER_ROUND)]
    verifier = stamp.Verifier(difficulty=0, concurrency=1)  # one derivation of 4 threads, as p=4
    fresh = iter(stamps)

    def check() -> None:
        verifier.check(next(fresh), RESOURCE)

    def verify() -> None:
        stamp.verify(stamps[0], RESOURCE, 0)

    clock = int(stamps[0].split(":")[1])
    nonce = bytes.fromhex(stamps[0].split(":")[2])
    salt = clock.to_bytes(8, "little", signed=True) + RESOURCE
    expected = bytes.fromhex(stamps[0].split(":")[3])

    def argon2_cffi() -> None:
        tag = hash_secret_raw(nonce, salt, time_cost=1, memory_cost=65536, parallelism=4,
                              hash_len=32, type=Type.ID)
        assert tag == expected

    calls: Dict[str, Callable[[], None]] = {
        "Verifier.check": check, "verify": verify, "argon2-cffi": argon2_cffi}
    for run in calls.values():  # warm: the Verifier's slot, the pages
        run()
    times: Dict[str, List[float]] = {name: [] for name in calls}
    for _ in range(rounds):
        for name, run in calls.items():
            times[name].append(per_call(run))
    median = {name: statistics.median(values) for name, values in times.items()}
    print(f"per derivation, median of {rounds} rounds of {PER_ROUND} calls, one call at a time:")
    for name in calls:
        ratio = median[name] / median["argon2-cffi"]
        print(f"  {name:15} {median[name] * 1e3:6.1f} ms  {ratio:.2f}x argon2-cffi's time")
    verifier.close()

    processors = len(os.sched_getaffinity(0))
    with stamp.Verifier(difficulty=0, concurrency=16) as sixteen:
        checks_per_second(sixteen, 16, 16)  # every slot made
        one = checks_per_second(sixteen, 1, 24)
        many = checks_per_second(sixteen, 16, 240)
    print(f"Verifier(concurrency=16), {processors} processors: {one:.0f} checks/s from 1 thread, "
          f"{many:.0f} from 16 threads ({many / one:.1f}x)")


if __name__ == "__main__":
    main()
