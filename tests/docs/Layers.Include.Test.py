#!/usr/bin/env python3
"""Checks every #include of every source folder against docs/layers.md.

The layer table names, per folder, the layers and libraries it may include
and the files named for a platform that alone may use an OS or toolkit
header or test a platform macro; the table of names below it says which
headers each library name stands for. Prints one line per include the
tables do not allow, with its file and line, and fails when there is any.
    Layers.Include.Test.py [repository]
"""
import fnmatch
import pathlib
import re
import sys

SOURCE_SUFFIXES = {".h", ".hpp", ".cpp", ".cc", ".c"}
# Folders that hold no layer's code: the tests mirror the layers they test.
NOT_LAYERS = {"tests", "Testing", "cmake", "docs", "scripts", "etc", ".git", ".ci"}
STANDARD_LIBRARY = "the standard library"
PLATFORM_MACROS = "platform macros"
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')
MACRO_TEST = re.compile(r"^\s*#\s*(?:if|ifdef|ifndef|elif)\b.*\b(_WIN32|_WIN64|__linux__|__unix__|__APPLE__|"
                        r"__MINGW32__|_MSC_VER)\b")


class TableError(Exception):
    pass


def table_rows(text, header):
    """The rows of the markdown table whose header row is header, as cell lists."""
    lines = text.splitlines()
    for index, line in enumerate(lines):
        if [cell.strip() for cell in line.strip().strip("|").split("|")] == header:
            rows = []
            for row in lines[index + 2:]:
                if not row.startswith("|"):
                    break
                rows.append([cell.strip() for cell in row.strip().strip("|").split("|")])
            return rows
    raise TableError("docs/layers.md has no table headed | " + " | ".join(header) + " |")


def expand(name):
    """Platform.Win32.{h,cpp} -> Platform.Win32.h, Platform.Win32.cpp."""
    match = re.fullmatch(r"(.*)\{([^}]*)\}(.*)", name)
    if not match:
        return [name]
    return [match[1] + part + match[3] for part in match[2].split(",")]


def quoted_names(text):
    names = []
    for name in re.findall(r"`([^`]+)`", text):
        names.extend(expand(name))
    return names


def split_top_level(text, separator):
    """Splits at separator outside parentheses."""
    parts, depth, current = [], 0, ""
    for char in text:
        depth += char == "("
        depth -= char == ")"
        if char == separator and depth == 0:
            parts.append(current)
            current = ""
        else:
            current += char
    parts.append(current)
    return [part.strip() for part in parts if part.strip()]


class Rules:
    def __init__(self, text):
        self.libraries = {}  # name -> header patterns
        self.platform_libraries = set()
        for name, headers, kind in table_rows(text, ["name", "headers", "kind"]):
            self.libraries[name] = quoted_names(headers)
            if kind == "platform":
                self.platform_libraries.add(name)
            elif kind != "library":
                raise TableError(f"the name {name} is of kind {kind!r}; a name is a library or a platform")
        self.libraries.setdefault(STANDARD_LIBRARY, [])
        rows = table_rows(text, ["layer", "job", "may include", "platform files"])
        self.layer_names = {row[0].strip("`").rstrip("/") for row in rows}
        self.layers = {}
        for layer, _job, may_include, platform_files in rows:
            layer = layer.strip("`").rstrip("/")
            self.layers[layer] = (self.parse_may_include(layer, may_include),
                                  self.parse_platform_files(layer, platform_files))

    def parse_may_include(self, layer, cell):
        allowed = {}  # layer or library -> None (all of it) or the files it may use
        if cell == "—":
            return allowed
        for item in split_top_level(cell, ","):
            # "(only `A.h`, `B.h`)" limits a layer to those headers; other
            # words in parentheses only explain.
            match = re.fullmatch(r"([^(]+?)(?:\s*\((only )?(.*)\))?", item, re.DOTALL)
            name = match[1].strip()
            if name not in self.libraries and not name.startswith("tests/") and name not in self.layer_names:
                raise TableError(f"the row {layer} may include {name!r}, which is neither a layer nor a name "
                                 "of the table of names")
            allowed[name] = set(quoted_names(match[3])) if match[2] else None
        return allowed

    def parse_platform_files(self, layer, cell):
        files = {}  # file -> the platform names it may use
        if cell == "—":
            return files
        for entry in cell.split(";"):
            if ":" not in entry:
                raise TableError(f"the platform files of {layer} read {entry.strip()!r}; "
                                 "write them as \"name: `file`, `file`\"")
            name, names = entry.split(":", 1)
            name = name.strip()
            if name not in self.platform_libraries and name != PLATFORM_MACROS:
                raise TableError(f"the platform files of {layer} name {name!r}, which is no platform "
                                 "of the table of names")
            for file in quoted_names(names):
                files.setdefault(file, set()).add(name)
        return files

    def library_of(self, header):
        """The name of the table of names that header belongs to, or None."""
        for name, patterns in self.libraries.items():
            if any(fnmatch.fnmatchcase(header, pattern.strip("<>")) for pattern in patterns):
                return name
        if re.fullmatch(r"[a-z_0-9]+", header):
            return STANDARD_LIBRARY
        return None


def layer_of(path, layers):
    """The layer a repository-relative path lies in: the longest layer folder."""
    best = None
    for layer in layers:
        if path == layer or path.startswith(layer + "/"):
            if best is None or len(layer) > len(best):
                best = layer
    return best


def resolve(root, file, name, layers):
    """The repository-relative path that a quoted include names, or None."""
    beside = (root / file).parent / name
    if beside.is_file():
        return beside.resolve().relative_to(root).as_posix()
    if (root / name).is_file():
        return name
    found = [f"{layer}/{name}" for layer in sorted(layers) if (root / layer / name).is_file()]
    return found[0] if len(found) == 1 else None


def check(root):
    text = (root / "docs" / "layers.md").read_text(encoding="utf-8")
    rules = Rules(text)
    faults = []
    sources = sorted(path for path in root.rglob("*") if path.suffix in SOURCE_SUFFIXES and path.is_file()
                     and path.relative_to(root).parts[0] not in NOT_LAYERS
                     and not path.relative_to(root).parts[0].startswith("build"))
    for path in sources:
        file = path.relative_to(root).as_posix()
        layer = layer_of(file, rules.layers)
        if layer is None:
            faults.append(f"{file}: its folder has no row in the layer table of docs/layers.md")
            continue
        allowed, platform_files = rules.layers[layer]
        in_layer = file[len(layer) + 1:]
        platforms = platform_files.get(in_layer, set())
        for number, line in enumerate(path.read_text(encoding="utf-8", errors="replace").splitlines(), 1):
            where = f"{file}:{number}"
            macro = MACRO_TEST.match(line)
            if macro and not platforms:
                faults.append(f"{where}: tests the platform macro {macro[1]}, but {in_layer} is no platform file "
                              f"of {layer} in docs/layers.md: put the difference into files named for the platforms")
            include = INCLUDE.match(line)
            if not include:
                continue
            kind, name = include[1], include[2]
            target = resolve(root, file, name, rules.layers) if kind == '"' else None
            if target is not None and layer_of(target, rules.layers) is not None:
                target_layer = layer_of(target, rules.layers)
                if target_layer == layer:
                    continue
                if target_layer in allowed:
                    only = allowed[target_layer]
                    if only is None or target[len(target_layer) + 1:] in only:
                        continue
                    faults.append(f"{where}: includes {name}, but {layer} may include only "
                                  f"{', '.join(sorted(only))} of {target_layer} (docs/layers.md)")
                else:
                    faults.append(f"{where}: includes {name}, but {layer} may not include {target_layer} "
                                  "(docs/layers.md)")
                continue
            if kind == '"' and target is not None and target.startswith("tests/"):
                test_folder = next((name for name in allowed if target.startswith(name + "/")), None)
                only = allowed.get(test_folder)
                if test_folder is not None and (only is None or target[len(test_folder) + 1:] in only):
                    continue
                faults.append(f"{where}: includes {name}, a test's file, which docs/layers.md does not allow {layer}")
                continue
            if kind == '"':
                if target is None:
                    faults.append(f"{where}: includes \"{name}\", which names no file of a layer")
                continue
            library = rules.library_of(name)
            if library is None:
                faults.append(f"{where}: includes <{name}>, which no name of the table of names in docs/layers.md "
                              "covers: add it to the library or platform it belongs to")
            elif library in rules.platform_libraries:
                if library not in platforms:
                    faults.append(f"{where}: includes <{name}> ({library}), but docs/layers.md names no {library} "
                                  f"file {in_layer} in the platform files of {layer}")
            elif library != STANDARD_LIBRARY and library not in allowed:
                faults.append(f"{where}: includes <{name}> ({library}), which docs/layers.md does not allow {layer}")
    for layer, (_allowed, platform_files) in sorted(rules.layers.items()):
        for file in sorted(platform_files):
            if not (root / layer / file).is_file():
                faults.append(f"docs/layers.md: the platform file {file} of {layer} does not exist")
    return faults


def main():
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).resolve().parents[2]).resolve()
    try:
        faults = check(root)
    except TableError as error:
        print(f"docs/layers.md: {error}")
        return 1
    for fault in faults:
        print(fault)
    if faults:
        print(f"{len(faults)} places that docs/layers.md does not allow")
        return 1
    print("Every include is one that docs/layers.md allows")
    return 0


if __name__ == "__main__":
    sys.exit(main())
