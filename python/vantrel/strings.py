"""The two caller strings of the library, built from Python values.

Both strings are NUL-terminated bytes in which byte 0x1E separates records and byte 0x1F
separates a record's number from the rest. The library never rejects a string: a stray
separator inside a name would silently split it. These builders therefore refuse any value that
the library would read differently from what was meant, with a ``ValueError``.
"""

import numbers

__all__ = ["material_table_string", "assignment_string", "RECORD_SEPARATOR", "FIELD_SEPARATOR"]

RECORD_SEPARATOR = 0x1E
FIELD_SEPARATOR = 0x1F

_INT32_MIN = -(2**31)
_INT32_MAX = 2**31 - 1
_WHITE_SPACE = b" \t\n\v\f\r"


def _number_text(value, what):
    """Decimal text of a signed 32-bit number (the library would saturate anything larger)."""
    if isinstance(value, bool) or not isinstance(value, numbers.Integral):
        raise TypeError(f"{what} must be an integer, not {type(value).__name__}")
    value = int(value)
    if not _INT32_MIN <= value <= _INT32_MAX:
        raise ValueError(f"{what} {value} is outside the signed 32-bit range")
    return str(value).encode("ascii")


def _name_bytes(name, what):
    """A name as UTF-8 bytes: str is encoded, bytes-like values are taken as they are."""
    if isinstance(name, str):
        return name.encode("utf-8")
    if isinstance(name, (bytes, bytearray, memoryview)):
        return bytes(name)
    raise TypeError(f"{what} must be str or bytes, not {type(name).__name__}")


def _refuse_bytes(data, forbidden, what):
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


def material_table_string(materials=None, default=0):
    """The material table string of ``Vantrel_Begin``.

    ``materials`` maps material names to numbers: a mapping, or an iterable of (name, number)
    pairs (which keeps order and allows a name twice; the library's lookup takes the first).
    Names are str (encoded as UTF-8, as the library reads the host's material names) or bytes.
    An unnamed material in the scene is looked up as "Material". ``default`` is the number of
    polygons that no material covers. Numbers are signed 32-bit; only their low 16 bits reach the
    per-polygon numbers, and a negative number marks its material as unmapped.

    The answer is never empty, so passing it to ``Vantrel_Begin`` always turns mapping on.
    """
    parts = [_number_text(default, "the default material number")]
    items = materials.items() if hasattr(materials, "items") else (materials or ())
    for entry in items:
        name, number = entry
        data = _name_bytes(name, "a material name")
        _refuse_bytes(data, _SEPARATORS, "the material name")
        parts.append(bytes([RECORD_SEPARATOR]) + _number_text(number, f"the number of material {data!r}")
                     + bytes([FIELD_SEPARATOR]) + data)
    return b"".join(parts)


def _selection_name(name):
    data = _name_bytes(name, "a selection name")
    _refuse_bytes(data, _NAME_SEPARATORS, "the selection name")
    if not data.strip(_WHITE_SPACE):
        raise ValueError(f"the selection name {data!r} is empty; the library would drop it and the "
                         "assignment would cover every polygon")
    if data.strip(_WHITE_SPACE) != data:
        raise ValueError(f"the selection name {data!r} has white space at an end, which the library "
                         "trims away")
    return data


def _assignment_entry(entry):
    """(number, names) from an entry: a bare number, or (number, one name or a list of names)."""
    if isinstance(entry, numbers.Integral) and not isinstance(entry, bool):
        return entry, ()
    try:
        number, names = entry
    except (TypeError, ValueError):
        raise TypeError(f"an assignment is a number or a (number, selection names) pair, not {entry!r}") from None
    if names is None:
        names = ()
    elif isinstance(names, (str, bytes, bytearray, memoryview)):
        names = (names,)
    return number, names


def assignment_string(assignments):
    """The assignment string of ``Vantrel_Visit``, or None for no assignments.

    ``assignments`` is a sequence of entries applied first to last (a later entry wins where two
    cover a polygon). Each entry is a number alone, covering every polygon, or a pair (number,
    selection names), covering the polygons of those polygon selections; names may be one str or
    bytes, or a list of them, and an empty list covers every polygon. Selection names must not be
    empty, hold a separator (0x1E, 0x1F, ',' or ';') or start or end with white space.
    """
    if assignments is None:
        return None
    records = []
    for entry in assignments:
        number, names = _assignment_entry(entry)
        record = _number_text(number, "a material number")
        chosen = [_selection_name(name) for name in names]
        if chosen:
            record += bytes([FIELD_SEPARATOR]) + b";".join(chosen)
        records.append(record)
    return bytes([RECORD_SEPARATOR]).join(records) if records else None
