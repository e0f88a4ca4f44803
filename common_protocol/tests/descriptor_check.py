#!/usr/bin/python3
"""Compares the compiled schema descriptors with hand-written expected tables.

protoc compiles the given schema files (with their imports) into a FileDescriptorSet, protoc
decodes that set into text form, and every file of the set that an expected table describes is
flattened into lines of the same shape as the table. The check fails on any difference and on any
named schema file that no table describes.

Table lines (fields separated by blanks, '-' for none, '#' starts a comment):
  file <name>
  package <package>
  syntax <syntax>
  dependency <name>                       one per import, in import order
  message <Outer.Inner>                   pre-order: a message, its fields and oneofs, then its
  field <Message> <name> <number> <label> <type> <type_name> <oneof> <json_name>
  oneof <Message> <name>                  nested messages, then its enums
  enum <Message.Enum>
  value <Message.Enum> <NAME> <number>
  option <element> <name> <key>=<value>   any option anywhere; only the ones listed may exist
"""

import argparse
import os
import subprocess
import sys
import tempfile


def parse_text_format(text):
    """Parses protoc's text output into nested lists of (key, value) pairs."""
    root = []
    stack = [root]
    for raw in text.splitlines():
        line = raw.strip()
        if not line:
            continue
        if line == "}":
            stack.pop()
            continue
        if line.endswith("{"):
            child = []
            stack[-1].append((line[:-1].strip(), child))
            stack.append(child)
            continue
        key, _, value = line.partition(":")
        value = value.strip()
        if value.startswith('"'):
            value = bytes(value[1:-1], "utf-8").decode("unicode_escape")
        stack[-1].append((key.strip(), value))
    if len(stack) != 1:
        raise ValueError("unbalanced braces in protoc output")
    return root


def values(node, key):
    return [v for k, v in node if k == key]


def single(node, key, default="-"):
    found = values(node, key)
    return found[0] if found else default


def option_lines(node, element, name):
    lines = []
    for options in values(node, "options"):
        for key, value in options:
            shown = "{...}" if isinstance(value, list) else value
            lines.append(f"option {element} {name} {key}={shown}")
    return lines


FIELD_KEYS = {"name", "number", "label", "type", "type_name", "json_name", "oneof_index", "options"}


def enum_lines(enum, scope):
    path = f"{scope}{single(enum, 'name')}"
    lines = [f"enum {path}"]
    lines += option_lines(enum, "enum", path)
    for value in values(enum, "value"):
        lines.append(f"value {path} {single(value, 'name')} {single(value, 'number')}")
        lines += option_lines(value, "value", f"{path}.{single(value, 'name')}")
    for key, _ in enum:
        if key not in {"name", "value", "options"}:
            lines.append(f"unexpected {path} {key}")
    return lines


def message_lines(message, scope):
    path = f"{scope}{single(message, 'name')}"
    lines = [f"message {path}"]
    lines += option_lines(message, "message", path)
    oneofs = [single(o, "name") for o in values(message, "oneof_decl")]
    for field in values(message, "field"):
        label = single(field, "label").replace("LABEL_", "").lower()
        ftype = single(field, "type").replace("TYPE_", "").lower()
        type_name = single(field, "type_name")
        oneof_index = single(field, "oneof_index", None)
        oneof = oneofs[int(oneof_index)] if oneof_index is not None else "-"
        name = single(field, "name")
        line = (f"field {path} {name} {single(field, 'number')} {label} {ftype} {type_name} "
                f"{oneof} {single(field, 'json_name')}")
        extra = [f"{k}={v}" for k, v in field if k not in FIELD_KEYS]
        lines.append(" ".join([line] + extra))
        lines += option_lines(field, "field", f"{path}.{name}")
    for oneof in values(message, "oneof_decl"):
        lines.append(f"oneof {path} {single(oneof, 'name')}")
        lines += option_lines(oneof, "oneof", f"{path}.{single(oneof, 'name')}")
    for nested in values(message, "nested_type"):
        lines += message_lines(nested, f"{path}.")
    for enum in values(message, "enum_type"):
        lines += enum_lines(enum, f"{path}.")
    for key, _ in message:
        if key not in {"name", "field", "oneof_decl", "nested_type", "enum_type", "options"}:
            lines.append(f"unexpected {path} {key}")
    return lines


def file_lines(proto_file):
    lines = [f"file {single(proto_file, 'name')}",
             f"package {single(proto_file, 'package')}",
             f"syntax {single(proto_file, 'syntax')}"]
    lines += [f"dependency {d}" for d in values(proto_file, "dependency")]
    lines += option_lines(proto_file, "file", single(proto_file, "name"))
    for message in values(proto_file, "message_type"):
        lines += message_lines(message, "")
    for enum in values(proto_file, "enum_type"):
        lines += enum_lines(enum, "")
    for key, _ in proto_file:
        if key not in {"name", "package", "syntax", "dependency", "message_type", "enum_type",
                       "options"}:
            lines.append(f"unexpected file {key}")
    return lines


def read_table(path):
    tables = {}
    current = None
    with open(path, encoding="utf-8") as table:
        for raw in table:
            line = " ".join(raw.split("#", 1)[0].split())
            if not line:
                continue
            if line.startswith("file "):
                current = line.split(" ", 1)[1]
                if current in tables:
                    raise ValueError(f"{path}: {current} described twice")
                tables[current] = []
            if current is None:
                raise ValueError(f"{path}: line before the first 'file' line: {line}")
            tables[current].append(line)
    return tables


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--protoc", required=True)
    parser.add_argument("--source-dir", required=True)
    parser.add_argument("--descriptor-include", default="/usr/include")
    parser.add_argument("--table", action="append", required=True)
    parser.add_argument("schemas", nargs="+")
    args = parser.parse_args()

    expected = {}
    for table in args.table:
        for name, lines in read_table(table).items():
            if name in expected:
                raise ValueError(f"{name} described by two tables")
            expected[name] = lines

    with tempfile.TemporaryDirectory() as scratch:
        set_path = os.path.join(scratch, "set.pb")
        subprocess.run([args.protoc, "-I", "protocol", "-I", "common_protocol", "--include_imports",
                        f"--descriptor_set_out={set_path}"] + args.schemas,
                       cwd=args.source_dir, check=True)
        with open(set_path, "rb") as encoded:
            decoded = subprocess.run(
                [args.protoc, "--decode=google.protobuf.FileDescriptorSet", "-I",
                 args.descriptor_include, "google/protobuf/descriptor.proto"],
                stdin=encoded, capture_output=True, check=True, text=True).stdout

    failures = 0
    seen = set()
    for proto_file in values(parse_text_format(decoded), "file"):
        name = single(proto_file, "name")
        seen.add(name)
        if name not in expected:
            if name in args.schemas:
                print(f"FAIL {name}: no expected table")
                failures += 1
            continue
        actual = file_lines(proto_file)
        if actual != expected[name]:
            failures += 1
            print(f"FAIL {name}: descriptor differs from the expected table")
            import difflib
            for line in difflib.unified_diff(expected[name], actual, "expected", "compiled",
                                             lineterm="", n=1):
                print("  " + line)
        else:
            print(f"ok   {name}: {len(actual)} lines")
    for name in list(args.schemas) + list(expected):
        if name not in seen:
            print(f"FAIL {name}: not in the compiled set")
            failures += 1
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
