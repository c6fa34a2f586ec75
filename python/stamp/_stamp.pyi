# The extension module's calls, as the stamp package makes them (its arguments already checked).
from typing import Any, Callable, List, Optional, Tuple, Union

__version__: str

_Text = Union[str, bytes, bytearray, memoryview]

def mint(
    resource: _Text,
    difficulty: int,
    threads: int,
    max_memory: int,
    timeout: Optional[float],
    report: Optional[Callable[[int, float, float, float], None]],
) -> str: ...
def verify(stamp: _Text, resource: _Text, difficulty: int) -> int: ...
def codes() -> List[str]: ...
def plan_mint(threads: int, max_memory: int, difficulty: int) -> Tuple[int, int, int, int, str]: ...
def measure_rate(threads: int, max_memory: int, sample_ms: int) -> float: ...

class Challenges:
    def __init__(
        self, key: _Text, lifetime: int, previous_key: _Text, rotation_window: int
    ) -> None: ...
    def issue(self, difficulty: int) -> str: ...
    def check(self, challenge: _Text) -> None: ...
    def difficulty_of(self, challenge: _Text) -> int: ...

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
        store: Any,
        challenges: Optional[Challenges],
    ) -> None: ...
    def check(self, stamp: _Text, resource: _Text, client: _Text) -> int: ...
    def status(self) -> Tuple[Optional[str], str]: ...
    def close(self) -> None: ...
    @property
    def closed(self) -> bool: ...
