# The extension module's calls, as the stamp package makes them (its arguments already checked).
from typing import Callable, Optional, Union

__version__: str

_Text = Union[str, bytes, bytearray, memoryview]

def mint(
    resource: _Text,
    difficulty: int,
    threads: int,
    timeout: Optional[float],
    report: Optional[Callable[[int, float, float, float], None]],
) -> str: ...
def verify(stamp: _Text, resource: _Text, difficulty: int) -> int: ...

class Challenges:
    def __init__(self, key: _Text, lifetime: int, previous_key: _Text) -> None: ...
    def issue(self) -> str: ...
    def check(self, challenge: _Text) -> None: ...

class Verifier:
    def __init__(
        self,
        difficulty: int,
        max_age: int,
        max_skew: int,
        concurrency: int,
        max_wait_ms: int,
        penalty_ms: int,
        max_penalty_ms: int,
        redis: Optional[str],
        challenges: Optional[Challenges],
    ) -> None: ...
    def check(self, stamp: _Text, resource: _Text, client: _Text) -> int: ...
    def store_status(self) -> Optional[str]: ...
    def close(self) -> None: ...
    @property
    def closed(self) -> bool: ...
