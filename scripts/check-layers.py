#!/usr/bin/env python3
"""Checks every dependence of the code base against the layers in LAYERS (see that file).

Two kinds of dependence are checked:
  - every library or program a CMake target links (kelv_library DEPS and PRIVATE_DEPS, every
    target_link_libraries, the DEPS of test programs, helpers, benchmarks and fuzzers), from the
    folder of the CMakeLists.txt that declares it to the folder of the library's CMakeLists.txt;
  - every #include "..." of every C and C++ file, from the file to the file it resolves to (the
    including file's folder first, then every library's include root; a generated message header
    "kelv/.../x.pb.h" belongs to its schema file x.proto).
Code in a tests, benchmarks or fuzz folder may also use its own module and the test support.

Prints one line per violation (file, line, from-module, to-module) and exits 1 when there is one.
"""

import os
import re
import sys

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
SKIP_DIRS = {"build", ".git"}
SOURCE_SUFFIXES = (".h", ".hpp", ".c", ".cc", ".cpp", ".inc")
TEST_FOLDERS = {"tests", "benchmarks", "fuzz"}
TEST_SUPPORT = "testing"
SCHEMA_ROOTS = ("protocol", "common_protocol")


class Rules:
    def __init__(self, path):
        self.order = []  # modules, lowest first
        self.uses = {}  # module -> the modules it names
        self.placed = {}  # folder -> the module whose layer it belongs to
        self.exceptions = []  # (from folder, set of libraries, list of paths)
        self.known = set()  # (from, to) pairs still to be removed
        self.errors = []
        for number, raw in enumerate(open(path, encoding="utf-8"), 1):
            line = raw.split("#", 1)[0].strip()
            if not line:
                continue
            where = f"LAYERS:{number}"
            if line.startswith("in "):
                module, _, folders = line[3:].partition(":")
                for folder in folders.split():
                    self.placed[folder.rstrip("/")] = module.strip()
            elif line.startswith("except "):
                source, arrow, targets = line[7:].partition("->")
                if not arrow:
                    self.errors.append(f"{where}: an exception reads 'except <from> -> <to>...'")
                    continue
                libraries = {t for t in targets.split() if t.startswith("kelv_")}
                paths = [t.rstrip("/") for t in targets.split() if not t.startswith("kelv_")]
                self.exceptions.append((source.strip().rstrip("/"), libraries, paths))
            elif line.startswith("known "):
                source, _, target = line[6:].partition("->")
                self.known.add((source.strip(), target.strip()))
            else:
                module, colon, names = line.partition(":")
                module = module.strip()
                if not colon or not module or " " in module:
                    self.errors.append(f"{where}: a layer reads '<module>: <modules it may use>'")
                    continue
                for name in names.split():
                    if name not in self.uses:
                        self.errors.append(
                            f"{where}: {module} may use {name}, which is not listed above it")
                self.order.append(module)
                self.uses[module] = set(names.split())
        self.allowed = {}
        for module in self.order:
            reach = {module}
            for name in self.uses[module]:
                reach |= self.allowed.get(name, {name})
            self.allowed[module] = reach

    def module_of(self, rel):
        """The module whose layer the file or folder `rel` belongs to, or None."""
        best = None
        for folder, module in self.placed.items():
            if (rel == folder or rel.startswith(folder + "/")) and (
                    best is None or len(folder) > len(best[0])):
                best = (folder, module)
        if best:
            return best[1]
        top = rel.split("/", 1)[0]
        return top if top in self.uses else None

    def excepted(self, rel_from, library=None, path=None):
        for source, libraries, paths in self.exceptions:
            if not (rel_from == source or rel_from.startswith(source + "/") or
                    self.module_of(rel_from) == source):
                continue
            if library is not None and library in libraries:
                return True
            if path is not None and any(path == p or path.startswith(p + "/") for p in paths):
                return True
        return False


def is_test_code(rel):
    return any(part in TEST_FOLDERS for part in rel.split("/")[:-1])


def strip_cmake_comments(text):
    out, i, quoted = [], 0, False
    while i < len(text):
        c = text[i]
        if quoted:
            out.append(c)
            if c == "\\" and i + 1 < len(text):
                out.append(text[i + 1])
                i += 2
                continue
            quoted = c != '"'
        elif c == '"':
            quoted = True
            out.append(c)
        elif c == "#":
            while i < len(text) and text[i] != "\n":
                i += 1
            continue
        else:
            out.append(c)
        i += 1
    return "".join(out)


def cmake_commands(text):
    """(command, arguments, line) of every command call in a CMake file."""
    text = strip_cmake_comments(text)
    for match in re.finditer(r"(?m)^[ \t]*(\w+)[ \t]*\(", text):
        depth, j, quoted = 1, match.end(), False
        while j < len(text) and depth:
            c = text[j]
            if quoted:
                if c == "\\":
                    j += 1
                elif c == '"':
                    quoted = False
            elif c == '"':
                quoted = True
            elif c == "(":
                depth += 1
            elif c == ")":
                depth -= 1
            j += 1
        words = re.findall(r'"(?:[^"\\]|\\.)*"|[^\s()]+', text[match.end():j - 1])
        yield (match.group(1).lower(), [w.strip('"') for w in words],
               text[:match.start()].count("\n") + 1)


def keyword_args(words, keywords):
    found, key = {}, None
    for word in words:
        if word in keywords:
            key = word
            found.setdefault(key, [])
        elif key:
            found[key].append(word)
    return found


def expand(value, folder):
    value = value.replace("${PROJECT_SOURCE_DIR}", ROOT)
    value = value.replace("${CMAKE_CURRENT_SOURCE_DIR}", os.path.join(ROOT, folder))
    return os.path.normpath(value)


def read_cmake():
    """Libraries (name -> folder), include roots, and every link: (cmake file, line, target
    folder, dependency name)."""
    libraries, roots, links = {}, set(), []
    for folder, dirs, files in os.walk(ROOT):
        dirs[:] = sorted(d for d in dirs if d not in SKIP_DIRS)
        if "CMakeLists.txt" not in files:
            continue
        rel = os.path.relpath(folder, ROOT).replace(os.sep, "/")
        rel = "" if rel == "." else rel
        cmake = os.path.join(rel, "CMakeLists.txt") if rel else "CMakeLists.txt"
        text = open(os.path.join(folder, "CMakeLists.txt"), encoding="utf-8").read()
        for command, words, line in cmake_commands(text):
            deps = []
            if command == "kelv_library":
                args = keyword_args(words, {"NAME", "INCLUDE_ROOT", "EXCLUDE", "DEPS",
                                            "PRIVATE_DEPS", "SOURCES"})
                libraries[args["NAME"][0]] = rel
                root = args.get("INCLUDE_ROOT", [os.path.join(ROOT, rel, "..")])[0]
                roots.add(expand(root, rel))
                deps = args.get("DEPS", []) + args.get("PRIVATE_DEPS", [])
            elif command in ("kelv_tests", "kelv_benchmark", "kelv_fuzzer", "kelv_test_helper"):
                deps = keyword_args(words, {"NAME", "DEPS", "SOURCES", "TIMEOUT", "TESTS",
                                            "DEFINE", "RESOURCE_LOCK"}).get("DEPS", [])
            elif command == "add_library" and words:
                libraries.setdefault(words[0], rel)
            elif command == "target_link_libraries" and words:
                deps = [w for w in words[1:] if w not in ("PUBLIC", "PRIVATE", "INTERFACE")]
            elif command == "target_include_directories" and words:
                for word in words[1:]:
                    if word not in ("PUBLIC", "PRIVATE", "INTERFACE", "SYSTEM", "BEFORE"):
                        roots.add(expand(word, rel))
            links.extend((cmake, line, dep) for dep in deps)
    roots = sorted(r for r in roots if r.startswith(ROOT) and os.path.isdir(r))
    return libraries, roots, links


INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')


def source_files():
    for folder, dirs, files in os.walk(ROOT):
        dirs[:] = sorted(d for d in dirs if d not in SKIP_DIRS)
        for name in sorted(files):
            if name.endswith(SOURCE_SUFFIXES):
                yield os.path.join(folder, name)


def resolve(include, folder, roots):
    candidate = os.path.normpath(os.path.join(folder, include))
    if os.path.isfile(candidate):
        return candidate
    for root in roots:
        candidate = os.path.normpath(os.path.join(root, include))
        if os.path.isfile(candidate):
            return candidate
    if include.endswith(".pb.h"):
        for schemas in SCHEMA_ROOTS:
            candidate = os.path.join(ROOT, schemas, include[:-len(".pb.h")] + ".proto")
            if os.path.isfile(candidate):
                return candidate
    return None


def main():
    rules = Rules(os.path.join(ROOT, "LAYERS"))
    problems = list(rules.errors)
    cmake_order = []
    for command, words, _ in cmake_commands(open(os.path.join(ROOT, "CMakeLists.txt")).read()):
        if command == "foreach" and words[:1] == ["module"]:
            cmake_order = words[1:]
    listed = [m for m in cmake_order if os.path.isfile(os.path.join(ROOT, m, "CMakeLists.txt"))]
    if [m for m in rules.order if m in listed] != listed:
        problems.append("LAYERS: the modules are not in the order of the module list in "
                        f"CMakeLists.txt ({' '.join(listed)})")

    def allowed(rel_from, to_module):
        module = rules.module_of(rel_from)
        if module is None or to_module is None:
            return True
        reach = set(rules.allowed[module])
        if is_test_code(rel_from):
            reach |= rules.allowed[TEST_SUPPORT]
        return to_module in reach

    used_known = set()

    def report(where, rel_from, to, to_module, key_from, key_to):
        if (key_from, key_to) in rules.known:
            used_known.add((key_from, key_to))
            return
        problems.append(f"{where}: {rules.module_of(rel_from)} must not depend on {to_module}: {to}")

    libraries, roots, links = read_cmake()
    for cmake, line, dep in links:
        if dep not in libraries:
            continue
        to_module = rules.module_of(libraries[dep])
        if not allowed(cmake, to_module) and not rules.excepted(cmake, library=dep):
            report(f"{cmake}:{line}", cmake, dep, to_module, cmake, dep)

    for path in source_files():
        rel = os.path.relpath(path, ROOT).replace(os.sep, "/")
        if rules.module_of(rel) is None:
            continue
        with open(path, encoding="utf-8", errors="replace") as source:
            for number, text in enumerate(source, 1):
                match = INCLUDE.match(text)
                if not match:
                    continue
                target = resolve(match.group(1), os.path.dirname(path), roots)
                if target is None:
                    continue
                target = os.path.relpath(target, ROOT).replace(os.sep, "/")
                to_module = rules.module_of(target)
                if not allowed(rel, to_module) and not rules.excepted(rel, path=target):
                    report(f"{rel}:{number}", rel, target, to_module, rel, target)

    for key_from, key_to in sorted(rules.known - used_known):
        problems.append(f"LAYERS: known {key_from} -> {key_to} no longer happens: remove it")
    for problem in problems:
        print(problem)
    if problems:
        print(f"check-layers: {len(problems)} dependence(s) against LAYERS")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
