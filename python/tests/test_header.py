"""The client against the C header: every constant, record layout and function signature that the
module restates must read the same in include/vantrel/vantrel.h.

The header is parsed, not compiled: comments are dropped, enumerators are `NAME = value` entries of
any enum, records are structs with one field per declaration, and functions are the typedefs of
their pointer types and any declarations of the exported names."""

import ast
import ctypes
import os
import re
import unittest

import vantrel
from vantrel import _library, _records

HEADER = os.environ.get("VANTREL_HEADER") or os.path.join(
    os.path.dirname(os.path.abspath(__file__)), "..", "..", "include", "vantrel", "vantrel.h")

# C scalar types of the header: size in bytes (alignment equals size on every target of the library).
C_SIZES = {"uint8_t": 1, "int8_t": 1, "char": 1, "uint16_t": 2, "int16_t": 2, "uint32_t": 4, "int32_t": 4,
           "uint64_t": 8, "int64_t": 8, "float": 4, "double": 8}
POINTER_SIZE = 8


def strip_comments(text):
    text = re.sub(r"/\*.*?\*/", " ", text, flags=re.S)
    return re.sub(r"//[^\n]*", " ", text)


def integer(text, known):
    """The value of a C integer constant expression of literals, known names, | << >> + - ~ ( )."""
    text = re.sub(r"\b(0[xX][0-9A-Fa-f]+|\d+)[uUlL]*\b", r"\1", text.strip())

    def value(node):
        if isinstance(node, ast.Constant) and isinstance(node.value, int):
            return node.value
        if isinstance(node, ast.Name) and node.id in known:
            return known[node.id]
        if isinstance(node, ast.UnaryOp) and isinstance(node.op, (ast.USub, ast.UAdd, ast.Invert)):
            operand = value(node.operand)
            return {ast.USub: -operand, ast.UAdd: operand, ast.Invert: ~operand}[type(node.op)]
        if isinstance(node, ast.BinOp):
            left, right = value(node.left), value(node.right)
            operations = {ast.BitOr: lambda: left | right, ast.LShift: lambda: left << right,
                          ast.RShift: lambda: left >> right, ast.Add: lambda: left + right,
                          ast.Sub: lambda: left - right}
            if type(node.op) in operations:
                return operations[type(node.op)]()
        raise ValueError(f"not an integer constant: {text!r}")

    return value(ast.parse(text, mode="eval").body)


def parse_constants(text):
    """Every enumerator and every integer #define of the header, by name."""
    constants = {}
    for body in re.findall(r"\benum\b[^{;]*\{(.*?)\}", text, flags=re.S):
        for entry in body.split(","):
            if "=" in entry:
                name, expression = entry.split("=", 1)
                constants[name.strip()] = integer(expression, constants)
    for name, expression in re.findall(r"^\s*#\s*define\s+(\w+)[ \t]+([^\n]+)$", text, flags=re.M):
        try:
            constants[name] = integer(expression, constants)
        except (ValueError, SyntaxError):
            pass  # not a number (an export macro, an include guard)
    return constants


def c_type(declaration):
    """A declared type as a comparable word: 'int32_t', 'void', 'ptr:char', 'ptr:ptr:void' ..."""
    words = declaration.replace("*", " * ").split()
    words = [w for w in words if w not in ("const", "volatile", "struct", "restrict")]
    stars = words.count("*")
    base = [w for w in words if w != "*"]
    if len(base) != 1:
        raise ValueError(f"cannot read the type {declaration!r}")
    return "ptr:" * stars + base[0]


def split_declaration(declaration):
    """(type, name, array length or None) of one `type name` or `type name[n]` declaration."""
    match = re.fullmatch(r"(.*?)\b(\w+)\s*(?:\[\s*(\w+)\s*\])?", declaration.strip(), flags=re.S)
    if not match:
        raise ValueError(f"cannot read the declaration {declaration!r}")
    return c_type(match.group(1)), match.group(2), match.group(3)


def parse_records(text, constants):
    """Every struct of the header: name -> list of (field, C type, offset, size), and total size."""
    records = {}
    for name, body in re.findall(r"\bstruct\s+(\w+)\s*\{(.*?)\}", text, flags=re.S):
        fields, offset, alignment = [], 0, 1
        for declaration in filter(str.strip, body.split(";")):
            kind, field, length = split_declaration(declaration)
            size = POINTER_SIZE if kind.startswith("ptr:") else C_SIZES.get(kind)
            if size is None:
                raise ValueError(f"{name}.{field}: unknown type {kind}")
            count = 1 if length is None else (int(length) if length.isdigit() else constants[length])
            offset = (offset + size - 1) // size * size
            fields.append((field, kind, offset, size * count))
            offset += size * count
            alignment = max(alignment, size)
        records[name] = (fields, (offset + alignment - 1) // alignment * alignment)
    return records


def parse_functions(text):
    """Function types of the header: name -> (return type or None, [parameter types]). Typedefs
    `VantrelXFn` stand for the export `Vantrel_X` (`VantrelMainFn` for `c4d_main`); a declaration of
    an export gives its parameters as well, which must agree with its typedef."""
    def parameters(listing):
        listing = listing.strip()
        if listing in ("", "void"):
            return []
        return [split_declaration(p)[0] for p in listing.split(",")]

    typedefs = {}
    for result, name, listing in re.findall(r"\btypedef\s+([\w\s\*]+?)\s*\(\s*\*\s*(Vantrel\w+)Fn\s*\)\s*\(([^)]*)\)",
                                            text):
        export = "c4d_main" if name == "VantrelMain" else "Vantrel_" + name[len("Vantrel"):]
        typedefs[export] = (c_type(result), parameters(listing))
    declared = {name: parameters(listing)
                for name, listing in re.findall(r"\b(Vantrel_\w+|c4d_main)\s*\(([^()]*)\)\s*;", text)}
    return typedefs, declared


def ctypes_type(kind):
    """The comparable word of a ctypes type, as c_type gives it for the C declaration."""
    if kind is None:
        return "void"
    if kind is ctypes.c_char_p:
        return "ptr:char"
    if kind is ctypes.c_void_p:
        return "ptr:void"
    if isinstance(kind, type) and issubclass(kind, ctypes._Pointer):
        return "ptr:" + ctypes_type(kind._type_)
    if isinstance(kind, type) and issubclass(kind, ctypes.Structure):
        return "Vantrel" + kind.__name__
    names = {ctypes.c_uint8: "uint8_t", ctypes.c_int8: "int8_t", ctypes.c_uint16: "uint16_t",
             ctypes.c_int16: "int16_t", ctypes.c_uint32: "uint32_t", ctypes.c_int32: "int32_t",
             ctypes.c_uint64: "uint64_t", ctypes.c_int64: "int64_t", ctypes.c_float: "float",
             ctypes.c_double: "double"}
    return names[kind]


def record_layout(record):
    """(field, C type, offset, size) of each field of a ctypes record, pointers as 'ptr:'."""
    layout = []
    for name, kind in record._fields_:
        word = ctypes_type(kind)
        if kind is ctypes.c_void_p:
            word = "ptr:"  # the header's pointers name what they point to; the client reads addresses
        layout.append((name, word, getattr(record, name).offset, ctypes.sizeof(kind)))
    return layout


@unittest.skipUnless(os.path.exists(HEADER), "the C header is not beside the client")
class HeaderTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        with open(HEADER, encoding="utf-8") as source:
            cls.text = strip_comments(source.read())
        cls.constants = parse_constants(cls.text)
        cls.records = parse_records(cls.text, cls.constants)
        cls.typedefs, cls.declared = parse_functions(cls.text)

    def prefixed(self, prefix):
        return {name[len(prefix):]: value for name, value in self.constants.items() if name.startswith(prefix)}

    def test_flag_sets_name_the_same_bits(self):
        for prefix, flags in (("VANTREL_STATUS_", vantrel.Status), ("VANTREL_REQUEST_", vantrel.Request)):
            with self.subTest(prefix=prefix):
                header = self.prefixed(prefix)
                self.assertTrue(header, f"the header has no {prefix}* constants")
                self.assertEqual({member.name: member.value for member in flags}, header)

    def test_single_constants(self):
        pairs = [
            ("VANTREL_INTERFACE_VERSION", vantrel.INTERFACE_VERSION),
            ("VANTREL_SNAPSHOT_MESSAGE", vantrel.SNAPSHOT_MESSAGE),
            ("VANTREL_HANDSHAKE_MESSAGE", vantrel.HANDSHAKE_MESSAGE),
            ("VANTREL_RELEASE_SCRIPT_HANDLE_MESSAGE", vantrel.RELEASE_SCRIPT_HANDLE_MESSAGE),
            ("VANTREL_RECORD_SEPARATOR", vantrel.RECORD_SEPARATOR),
            ("VANTREL_FIELD_SEPARATOR", vantrel.FIELD_SEPARATOR),
            ("VANTREL_HANDSHAKE_TAG", vantrel.HANDSHAKE_TAG),
        ]
        for name, value in pairs:
            with self.subTest(name):
                self.assertIn(name, self.constants)
                self.assertEqual(self.constants[name], value)

    def test_records_have_the_same_fields_offsets_and_sizes(self):
        for record in (_records.ResultRecord, _records.StateRecord, _records.HandshakeRecord):
            name = "Vantrel" + record.__name__
            with self.subTest(name):
                self.assertIn(name, self.records)
                fields, size = self.records[name]
                header = [(f, "ptr:" if kind.startswith("ptr:") else kind, offset, width)
                          for f, kind, offset, width in fields]
                self.assertEqual(record_layout(record), header)
                self.assertEqual(ctypes.sizeof(record), size)

    def test_layout_assertions_of_the_header_agree(self):
        """Where the header asserts sizes or offsets itself, they are the layouts read above."""
        sizes = re.findall(r"sizeof\s*\(\s*(\w+)\s*\)\s*==\s*(\d+)", self.text)
        offsets = re.findall(r"offsetof\s*\(\s*(\w+)\s*,\s*(\w+)\s*\)\s*==\s*(\d+)", self.text)
        self.assertTrue(sizes, "the header asserts no record size")
        for record, size in sizes:
            with self.subTest(record=record):
                self.assertEqual(self.records[record][1], int(size))
        for record, field, offset in offsets:
            with self.subTest(record=record, field=field):
                self.assertEqual({f: o for f, _, o, _ in self.records[record][0]}[field], int(offset))

    def test_functions_take_what_the_client_passes(self):
        prototypes = _library._PROTOTYPES
        self.assertEqual(set(self.typedefs), set(prototypes))
        for name, (result, arguments) in prototypes.items():
            with self.subTest(name):
                self.assertEqual(self.typedefs[name], (ctypes_type(result), [ctypes_type(a) for a in arguments]))
        for name, parameters in self.declared.items():
            with self.subTest(declared=name):
                self.assertIn(name, prototypes)
                self.assertEqual(parameters, self.typedefs[name][1])


class ParserTest(unittest.TestCase):
    """The parser on the forms the header may take, so that a rewrite of the header is read right."""

    def test_constants_in_any_enum_and_defines(self):
        text = strip_comments("""
            enum { A = 1, B = 0x10u, /* gone */ C = A | B };
            typedef enum Named { D = 1 << 4, E = -2, } Named;
            #define TAG 0x56414E54524C4853ULL
            #define EXPORT __attribute__((visibility("default")))
        """)
        self.assertEqual(parse_constants(text), {"A": 1, "B": 16, "C": 17, "D": 16, "E": -2,
                                                 "TAG": 0x56414E54524C4853})

    def test_records_with_padding_arrays_and_pointers(self):
        text = strip_comments("""
            typedef struct R {
                uint8_t a;        // one byte, then padding
                const float* b;   /* a pointer */
                uint16_t c[3];
            } R;
        """)
        self.assertEqual(parse_records(text, {}), {"R": ([("a", "uint8_t", 0, 1), ("b", "ptr:float", 8, 8),
                                                          ("c", "uint16_t", 16, 6)], 24)})

    def test_typedefs_and_declarations(self):
        text = "typedef int32_t (*VantrelVisitFn)(void* o, const double* m, int32_t c, const char* s);\n" \
               "typedef void (*VantrelReleaseFn)(void);\n" \
               "VANTREL_API int32_t Vantrel_Visit(void* o, const double* m, int32_t c, const char* s);\n"
        typedefs, declared = parse_functions(text)
        self.assertEqual(typedefs, {"Vantrel_Visit": ("int32_t", ["ptr:void", "ptr:double", "int32_t", "ptr:char"]),
                                    "Vantrel_Release": ("void", [])})
        self.assertEqual(declared, {"Vantrel_Visit": ["ptr:void", "ptr:double", "int32_t", "ptr:char"]})


if __name__ == "__main__":
    unittest.main()
