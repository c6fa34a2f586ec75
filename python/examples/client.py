"""Mints a stamp for a comment's thread and posts the comment with it.

    python3 client.py URL THREAD TEXT [DIFFICULTY]
"""

from __future__ import annotations

import sys
import urllib.error
import urllib.parse
import urllib.request

import stamp


def main() -> None:
    url, thread, text = sys.argv[1:4]
    difficulty = int(sys.argv[4]) if len(sys.argv) > 4 else 3

    def show(progress: stamp.Progress) -> None:
        # Every attempt has the same chance, so the time expected is the same at any moment.
        left = progress.expected_attempts / max(progress.attempts_per_second, 1e-9)
        print(f"\r{progress.attempts} attempts, about {left:.0f} s to go", end="", file=sys.stderr)

    minted = stamp.mint(f"comment:{thread}", difficulty, timeout=120, on_progress=show)
    print(file=sys.stderr)
    request = urllib.request.Request(
        f"{url}/comment?{urllib.parse.urlencode({'thread': thread})}",
        data=urllib.parse.urlencode({"text": text}).encode(),
        headers={"X-Stamp": minted},
    )
    try:
        with urllib.request.urlopen(request) as response:
            print(response.status, response.read().decode())
    except urllib.error.HTTPError as refused:
        print(refused.code, refused.read().decode())
        sys.exit(1)


if __name__ == "__main__":
    main()
