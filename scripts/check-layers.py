#!/usr/bin/env python3
"""Checks that the layers under src/ include only themselves and lower layers.

    scripts/check-layers.py [SOURCE_ROOT]

Rules, for the checkout at SOURCE_ROOT (default: this script's checkout):
  - A file under src/<layer>/ or tests/<layer>/ includes "<other>/..." only
    when <other> is the same layer or a lower one in LAYERS, or when the pair
    is listed in ALLOWED. The public header <ondrix/...> and the test helpers
    in tests/support/ belong to no layer.
  - Programs under tools/ and examples/ work through the public header only.
  - Every folder under src/ is a layer of LAYERS, and src/CMakeLists.txt adds
    them in that order.
  - The ondrix_<layer> libraries a layer names in DEPS (src/<layer>/CMakeLists.txt)
    are exactly the layers its files include, so the link graph is the
    include graph.
Prints one line per fault and exits 1 when there is any, else exits 0.
"""

import os
import re
import sys

# Lowest first, by folder under src/ (and tests/). A layer may include itself
# and the layers before it. A layer's library is ondrix_<last folder name>.
LAYERS = ["platform", "foundation", "config", "crypto", "certstore", "timeline", "codecs/melpe", "audio", "group", "net",
          "discovery", "relay", "engine", "api"]

# Tools built for the developers (not shipped) that link a layer directly.
DEVELOPER_TOOLS = {"tools/melpe-dump": {"codecs/melpe", "timeline"}, "tools/melpe-train": {"codecs/melpe", "timeline"},
                   "tools/melpe-codec": {"codecs/melpe"},
                   "tools/record-docs": {"config", "audio"}}

# (file relative to the checkout, included layer) pairs allowed against the
# order, each with its reason. An entry whose file no longer includes that
# layer is reported, so the table never keeps stale exceptions.
ALLOWED = {
}

INCLUDE = re.compile(r'^\s*#\s*include\s*"([A-Za-z0-9_/.-]+)"')  # project headers are included with quotes
SOURCE_SUFFIXES = (".h", ".hpp", ".c", ".cc", ".cpp", ".inc")


def source_files(folder):
    for directory, _, names in os.walk(folder):
        for name in sorted(names):
            if name.endswith(SOURCE_SUFFIXES):
                yield os.path.join(directory, name)


def included_layers(path):
    """(line number, layer) for every include of a layer's header in `path`."""
    with open(path, encoding="utf-8", errors="replace") as text:
        for number, line in enumerate(text, 1):
            match = INCLUDE.match(line)
            if match:
                layer = layer_of(match.group(1))
                if layer:
                    yield number, layer


def layer_of(include_path):
    """The layer whose folder holds `include_path`, or None."""
    for layer in LAYERS:
        if include_path.startswith(layer + "/"):
            return layer
    return None


def library_of(layer):
    return layer.rsplit("/", 1)[-1]


def declared_deps(cmake_file, layer):
    """The ondrix_* names in the DEPS of ondrix_add_layer(<layer> ...)."""
    with open(cmake_file, encoding="utf-8") as text:
        content = re.sub(r"#[^\n]*", "", text.read())
    call = re.search(r"ondrix_add_layer\(\s*" + library_of(layer) + r"\b([^)]*)\)", content)
    if call is None:
        return None
    words = call.group(1).split()
    deps = words[words.index("DEPS") + 1:] if "DEPS" in words else []
    by_library = {library_of(layer): layer for layer in LAYERS}
    return {by_library.get(word[len("ondrix_"):], word) for word in deps if word.startswith("ondrix_")}


def main():
    root = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), ".."))
    rank = {layer: index for index, layer in enumerate(LAYERS)}
    faults = []
    used_allowances = set()

    src = os.path.join(root, "src")
    folders = sorted(name for name in os.listdir(src) if os.path.isdir(os.path.join(src, name)))
    tops = {layer.split("/")[0] for layer in LAYERS}
    for folder in folders:
        if folder not in tops:
            faults.append(f"src/{folder}: not in the layer order of {os.path.relpath(__file__, root)}")
    with open(os.path.join(src, "CMakeLists.txt"), encoding="utf-8") as text:
        added = re.findall(r"^\s*add_subdirectory\(([\w/]+)\)", text.read(), re.MULTILINE)
    if added != [layer for layer in LAYERS if layer in added]:
        faults.append(f"src/CMakeLists.txt: layers added as {added}, not lowest first as {LAYERS}")

    for top in ("src", "tests"):
        for layer in LAYERS:
            folder = os.path.join(root, top, layer)
            if not os.path.isdir(folder):
                continue
            reached = set()
            for path in source_files(folder):
                relative = os.path.relpath(path, root)
                for number, other in included_layers(path):
                    if other != layer:
                        reached.add(other)
                    if rank[other] <= rank[layer]:
                        continue
                    if (relative, other) in ALLOWED:
                        used_allowances.add((relative, other))
                        continue
                    faults.append(f"{relative}:{number}: {layer} includes the higher layer {other}")
            if top != "src":
                continue
            deps = declared_deps(os.path.join(folder, "CMakeLists.txt"), layer)
            if deps is None:
                faults.append(f"src/{layer}/CMakeLists.txt: no ondrix_add_layer({library_of(layer)} ...)")
                continue
            for missing in sorted(reached - deps):
                faults.append(f"src/{layer}/CMakeLists.txt: includes {missing}/ but DEPS lacks "
                              f"ondrix_{library_of(missing)}")
            for extra in sorted(deps - reached):
                faults.append(f"src/{layer}/CMakeLists.txt: DEPS names ondrix_{library_of(extra)}, "
                              f"which no file includes")

    for top in ("tools", "examples"):
        for path in source_files(os.path.join(root, top)):
            program = os.path.relpath(os.path.dirname(path), root)
            for number, other in included_layers(path):
                if other in DEVELOPER_TOOLS.get(program, ()):
                    continue
                faults.append(f"{os.path.relpath(path, root)}:{number}: a program of {top}/ includes the internal "
                              f"layer {other}")

    for (path, other), reason in sorted(ALLOWED.items()):
        if (path, other) not in used_allowances:
            faults.append(f"{os.path.relpath(__file__, root)}: ALLOWED entry ({path}, {other}) is no longer "
                          f"needed ({reason}): remove it")

    for fault in faults:
        print(fault)
    if faults:
        return 1
    print(f"layers in order: {' < '.join(LAYERS)}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
