"""The two caller strings of the library, built from Python values.

Both strings are NUL-terminated bytes in which byte 0x1E separates records and byte 0x1F
separates a record's number from the rest. The library never rejects a string: a stray
separator inside a name would silently split it. These builders therefore refuse any value that
the library would read differently from what was meant, with a ``ValueError``.

Material numbers reach the per-polygon numbers as their low 16 bits (40000 becomes -25536), so a
number outside -32768..32767 is refused too unless ``wrap=True`` asks for that wrap; it is then
passed as it is, and the library wraps it.
"""

from __future__ import annotations

import numbers
from typing import Iterable, Mapping, Optional, Sequence, Tuple, Union, cast

__all__ = ["material_table_string", "assignment_string", "RECORD_SEPARATOR", "FIELD_SEPARATOR"]

RECORD_SEPARATOR = 0x1E
FIELD_SEPARATOR = 0x1F

#: A name as the caller gives it: str (encoded as UTF-8) or bytes-like.
Name = Union[str, bytes, bytearray, memoryview]
#: Material names to numbers: a mapping, or (name, number) pairs.
MaterialTable = Union[Mapping[str, int], Mapping[bytes, int], Mapping[Name, int], Iterable[Tuple[Name, int]]]
#: An assignment: a number alone, or (number, one selection name or several).
Assignment = Union[int, Tuple[int, Union[Name, Sequence[Name], None]]]
Assignments = Iterable[Assignment]

_INT32_MIN = -(2**31)
_INT32_MAX = 2**31 - 1
_INT16_MIN = -(2**15)
_INT16_MAX = 2**15 - 1
_WHITE_SPACE = b" \t\n\v\f\r"


def wrapped_material_number(number: int) -> int:
    """The signed 16-bit number that the library stores for a material number (its low 16 bits)."""
    return (int(number) + 2**15) % 2**16 - 2**15


def _number_text(value: object, what: str, wrap: bool) -> bytes:
    """Decimal text of a material number: signed 32-bit (the library would saturate anything
    larger) and, unless ``wrap``, signed 16-bit."""
    if isinstance(value, bool) or not isinstance(value, numbers.Integral):
        raise TypeError(f"{what} must be an integer, not {type(value).__name__}")
    number = int(value)
    if not _INT32_MIN <= number <= _INT32_MAX:
        raise ValueError(f"{what} {number} is outside the signed 32-bit range")
    if not wrap and not _INT16_MIN <= number <= _INT16_MAX:
        raise ValueError(f"{what} {number} is outside the signed 16-bit range of the per-polygon numbers "
                         f"({_INT16_MIN}..{_INT16_MAX}); pass wrap=True (wrap_numbers=True) to let the library "
                         f"store it as {wrapped_material_number(number)}")
    return str(number).encode("ascii")


def _name_bytes(name: object, what: str) -> bytes:
    """A name as UTF-8 bytes: str is encoded, bytes-like values are taken as they are."""
    if isinstance(name, str):
        return name.encode("utf-8")
    if isinstance(name, (bytes, bytearray, memoryview)):
        return bytes(name)
    raise TypeError(f"{what} must be str or bytes, not {type(name).__name__}")


def _refuse_bytes(data: bytes, forbidden: Tuple[Tuple[int, str], ...], what: str) -> None:
    for byte, why in forbidden:
        if byte in data:
            raise ValueError(f"{what} {data!r} holds {why}")


_SEPARATORS = (
    (0x1E, "the record separator byte 0x1E"),
    (0x1F, "the field separator byte 0x1F"),
    (0x00, "a NUL byte, which would end the string"),
)
_NAME_SEPARATORS = _SEPARATORS + (
    (ord(","), "a comma, which separates selection names"),
    (ord(";"), "a semicolon, which separates selection names"),
)


def material_table_string(materials: Optional[MaterialTable] = None, default: int = 0, *,
                          wrap: bool = False) -> bytes:
    """The material table string of ``Vantrel_Begin``.

    ``materials`` maps material names to numbers: a mapping, or an iterable of (name, number)
    pairs (which keeps order and allows a name twice; the library's lookup takes the first).
    Names are str (encoded as UTF-8, as the library reads the host's material names) or bytes.
    An unnamed material in the scene is looked up as "Material". ``default`` is the number of
    polygons that no material covers. Numbers must lie in -32768..32767 unless ``wrap`` lets any
    signed 32-bit number through, of which only the low 16 bits reach the per-polygon numbers. A
    negative number in the table marks its material as unmapped.

    The answer is never empty, so passing it to ``Vantrel_Begin`` always turns mapping on.
    """
    parts = [_number_text(default, "the default material number", wrap)]
    items: Iterable[Tuple[Name, int]]
    if hasattr(materials, "items"):
        items = cast(Mapping[Name, int], materials).items()
    else:
        items = materials or ()
    for entry in items:
        name, number = entry
        data = _name_bytes(name, "a material name")
        _refuse_bytes(data, _SEPARATORS, "the material name")
        parts.append(bytes([RECORD_SEPARATOR]) + _number_text(number, f"the number of material {data!r}", wrap)
                     + bytes([FIELD_SEPARATOR]) + data)
    return b"".join(parts)


def _selection_name(name: object) -> bytes:
    data = _name_bytes(name, "a selection name")
    _refuse_bytes(data, _NAME_SEPARATORS, "the selection name")
    if not data.strip(_WHITE_SPACE):
        raise ValueError(f"the selection name {data!r} is empty; the library would drop it and the "
                         "assignment would cover every polygon")
    if data.strip(_WHITE_SPACE) != data:
        raise ValueError(f"the selection name {data!r} has white space at an end, which the library "
                         "trims away")
    return data


def _assignment_entry(entry: object) -> Tuple[object, Sequence[object]]:
    """(number, names) from an entry: a bare number, or (number, one name or a list of names)."""
    if isinstance(entry, numbers.Integral) and not isinstance(entry, bool):
        return entry, ()
    try:
        number, names = cast(Tuple[object, object], entry)
    except (TypeError, ValueError):
        raise TypeError(f"an assignment is a number or a (number, selection names) pair, not {entry!r}") from None
    if names is None:
        return number, ()
    if isinstance(names, (str, bytes, bytearray, memoryview)):
        return number, (names,)
    return number, cast(Sequence[object], names)


def assignment_string(assignments: Optional[Assignments], *, wrap: bool = False) -> Optional[bytes]:
    """The assignment string of ``Vantrel_Visit``, or None for no assignments.

    ``assignments`` is a sequence of entries applied first to last (a later entry wins where two
    cover a polygon). Each entry is a number alone, covering every polygon, or a pair (number,
    selection names), covering the polygons of those polygon selections; names may be one str or
    bytes, or a list of them, and an empty list covers every polygon. Selection names must not be
    empty, hold a separator (0x1E, 0x1F, ',' or ';') or start or end with white space. Numbers
    must lie in -32768..32767 unless ``wrap`` lets any signed 32-bit number through.
    """
    if assignments is None:
        return None
    records = []
    for entry in assignments:
        number, names = _assignment_entry(entry)
        record = _number_text(number, "a material number", wrap)
        chosen = [_selection_name(name) for name in names]
        if chosen:
            record += bytes([FIELD_SEPARATOR]) + b";".join(chosen)
        records.append(record)
    return bytes([RECORD_SEPARATOR]).join(records) if records else None
