"""World matrices for ``Vantrel_Visit``.

The library takes twelve 64-bit floats in this order: the offset (x, y, z), then the first, second
and third axis (x, y, z each). A point p lands at offset + p.x * axis1 + p.y * axis2 + p.z * axis3.

``matrix12`` accepts, and turns into that order:

* a flat sequence of 12 numbers: already in the library's order, taken as it is;
* a 4x4 matrix, rows first, for column vectors (p' = M @ (x, y, z, 1)):
  ``[[a1x, a2x, a3x, ox], [a1y, a2y, a3y, oy], [a1z, a2z, a3z, oz], [0, 0, 0, 1]]`` — column k
  (0..2) is axis k+1 and the last column is the offset; the bottom row must be exactly 0 0 0 1
  (a matrix written for row vectors is its transpose: pass ``m.T``);
* a 3x4 matrix: the top three rows of that 4x4.

Any of these may be nested sequences or a NumPy array of any float or integer type.
"""

from __future__ import annotations

from typing import Any, List, Tuple

__all__ = ["matrix12", "IDENTITY", "MatrixLike"]

#: Twelve floats in the library's order.
Matrix12 = Tuple[float, float, float, float, float, float, float, float, float, float, float, float]
#: What ``matrix12`` accepts: None, 12 numbers, 3x4 or 4x4 rows, or a NumPy array of these shapes.
MatrixLike = Any

IDENTITY: Matrix12 = (0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 1.0)


_PLAIN_SEQUENCES = (tuple, list)
_PLAIN_NUMBERS = {float, int}


def _rows(value: Any) -> List[Any]:
    if hasattr(value, "tolist"):  # NumPy arrays and memoryviews
        value = value.tolist()
    try:
        return list(value)
    except TypeError:
        raise TypeError(f"a matrix must be a sequence, not {type(value).__name__}") from None


def _is_sequence(value: Any) -> bool:
    return not isinstance(value, (str, bytes)) and hasattr(value, "__len__")


def _from_rows(rows: List[List[Any]]) -> List[Any]:
    """The library's order from three rows of four (x, y and z components of axis1..3, offset)."""
    offset = [rows[r][3] for r in range(3)]
    axes = [[rows[r][k] for r in range(3)] for k in range(3)]
    return offset + axes[0] + axes[1] + axes[2]


def matrix12(value: MatrixLike) -> Matrix12:
    """Twelve floats in the library's order (offset, axis1, axis2, axis3) from ``value``."""
    if value is None:
        return IDENTITY
    if type(value) in _PLAIN_SEQUENCES and len(value) == 12 and set(map(type, value)) <= _PLAIN_NUMBERS:
        return tuple(map(float, value))  # type: ignore[return-value]  # the common case, without the checks
    rows = _rows(value)
    if len(rows) == 12 and not any(_is_sequence(x) for x in rows):
        flat = rows
    elif len(rows) in (3, 4) and all(_is_sequence(r) and len(r) == 4 for r in rows):
        rows = [list(r) for r in rows]
        if len(rows) == 4 and [float(x) for x in rows[3]] != [0.0, 0.0, 0.0, 1.0]:
            raise ValueError(f"the bottom row of a 4x4 matrix must be 0 0 0 1, not {rows[3]}; "
                             "for a matrix written for row vectors pass its transpose")
        flat = _from_rows(rows)
    else:
        raise ValueError("a matrix must be 12 numbers in the library's order, 3x4 or 4x4; got "
                         + _shape_text(rows))
    try:
        numbers = tuple(float(x) for x in flat)
    except (TypeError, ValueError) as error:
        raise TypeError(f"matrix entries must be real numbers: {error}") from None
    return numbers  # type: ignore[return-value]  # twelve, as checked above


def _shape_text(rows: List[Any]) -> str:
    if all(_is_sequence(r) for r in rows) and rows:
        return f"{len(rows)} rows of {sorted({len(r) for r in rows})} entries"
    return f"{len(rows)} entries"
