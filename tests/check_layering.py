#!/usr/bin/env python3
"""Checks the layering of the sources.

A module is a .cpp/.h pair (same base name) in src/, lib/, kuv/ or tapd/.
The unit tests, the fuzz harnesses and the manual's generator use the
modules and are held to the same rules of includes, outside the graph.
A module depends on another when one of its files includes the other's
header.  Dependencies run one way: the driver and the operations above, the
header codecs and the record buffer below them, the diagnostics and the
support library under everything; a call that must go back up goes through
a hook that the upper module installs.  The check fails when:
  - the modules depend on each other in a cycle (every cycle is printed, as
    the modules of each strongly connected component);
  - a module of lib/ depends on src/ other than LIB_MAY_USE: lib/ holds the
    archiver's services that know nothing of archive contents (diagnostics,
    string sets and safe names, default options, backup choices, the remote
    tape client), used by src/ and using only kuv/, the settings, the header
    block's layout they are built on and the archive-device interface;
  - a file of the support library kuv/ includes a header of src/, lib/ or
    tapd/, or a file of tapd/ one of src/ or lib/ (the two programs share
    only the support library);
  - a file includes one of these headers and uses nothing that the header
    itself declares (include what you use: a name that comes only through
    what that header includes in turn is used from the header that declares
    it, which the file then includes).  A .cpp file's own header is exempt;
  - a file uses a name that one header alone declares, and reaches that
    header only through another one's includes: every file, a .cpp file as
    well as a header, includes what it uses itself, whatever its own header
    brings.  A name that several headers declare (at namespace scope or as
    a member), or that the file declares itself, counts for none;
  - a file other than the format table's (src/format.cpp and its rows
    src/format_*.cpp), the option table (src/options.cpp) and the enum
    itself (src/common.h) names a format's enumerator: everything else asks
    the format's row.

With --objects, the same holds for the link graph: a module depends on
another when its object file uses a symbol the other's object defines (so
a function declared in one header and defined in another module's file, or
a template of the walker inlined into its callers, counts too).  A symbol
is looked up in the objects of the same program first (the archiver's or
the server's), then in the support library's; one that the support library
uses, in its own objects, then in either program's.

    tests/check_layering.py [--root DIR] [--graph] [--objects FILE.o...]
"""

import argparse
import os
import re
import shutil
import subprocess
import sys

# What lib/ may use of src/: the settings, the header block's layout that
# they are built on (the mode bits), and the archive-device interface.
LIB_MAY_USE = {"src/common", "src/header_block", "src/archive_device", "src/tapeio"}

SOURCE_DIRS = ("src", "lib", "kuv", "tapd")
# The directories of files that use the modules without being modules: the
# unit tests, the fuzz harnesses and the manual's generator.  They are held
# to the same rule of includes, and stand outside the graph.
USER_DIRS = ("tests/unit", "fuzz", "doc")
# Where a quoted include is looked for after the including file's own
# directory: the include directories each target compiles with, beside the
# root (CMakeLists.txt).
SEARCH_PATH = {"src": ("", "src", "lib"), "lib": ("", "src", "lib"), "kuv": ("",), "tapd": ("", "tapd"),
               "tests": ("", "src", "lib"), "fuzz": ("", "src", "lib"), "doc": ("", "src", "lib")}
# The directories whose headers each directory may include.
MAY_INCLUDE = {
    "src": ("src", "lib", "kuv"),
    "lib": ("lib", "kuv"),  # and LIB_MAY_USE
    "kuv": ("kuv",),
    "tapd": ("tapd", "kuv"),
}
LAYER_NAME = {"src": "the archiver", "lib": "the archiver", "tapd": "the server"}

# The formats' enumerators, and the files that may name them.
FORMAT_ENUMERATORS = re.compile(r"\b(?:V7|OLDKUV|USTAR|POSIX|STAR|KUV)_FORMAT\b")
FORMAT_FILES = re.compile(r"src/(?:format(?:_\w+)?\.cpp|options\.cpp|common\.h)$")

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


# --- Modules and the include graph ------------------------------------------

def source_files(root, directories=SOURCE_DIRS):
    """The .cpp and .h files of the directories, relative to root."""
    found = []
    for directory in directories:
        path = os.path.join(root, directory)
        if os.path.isdir(path):
            found += [directory + "/" + name for name in sorted(os.listdir(path))
                      if os.path.splitext(name)[1] in (".cpp", ".h")]
    return found


def module_of(path):
    """src/buffer for src/buffer.cpp and src/buffer.h."""
    return os.path.splitext(path)[0]


def read(root, path):
    with open(os.path.join(root, path), encoding="utf-8", errors="replace") as f:
        return f.read()


def resolve(root, includer, header):
    """The source file that #include "header" in includer names, as the
    compiler finds it (the includer's directory first), or None for a file
    outside the checked directories or other than a .h or .cpp file."""
    for base in (os.path.dirname(includer),) + SEARCH_PATH[includer.split("/")[0]]:
        candidate = os.path.normpath(os.path.join(base, header)).replace(os.sep, "/")
        if os.path.isfile(os.path.join(root, candidate)):
            checked = any(candidate.startswith(d + "/") for d in SOURCE_DIRS + USER_DIRS)
            return candidate if checked and os.path.splitext(candidate)[1] in (".cpp", ".h") else None
    return None


def strongly_connected(graph):
    """Tarjan's algorithm; returns the components of more than one module."""
    index, low, on_stack, stack, result = {}, {}, set(), [], []
    counter = [0]

    def visit(v):
        index[v] = low[v] = counter[0]
        counter[0] += 1
        stack.append(v)
        on_stack.add(v)
        for w in sorted(graph.get(v, ())):
            if w not in index:
                visit(w)
                low[v] = min(low[v], low[w])
            elif w in on_stack:
                low[v] = min(low[v], index[w])
        if low[v] == index[v]:
            component = []
            while True:
                w = stack.pop()
                on_stack.discard(w)
                component.append(w)
                if w == v:
                    break
            if len(component) > 1:
                result.append(sorted(component))

    sys.setrecursionlimit(10000)
    for v in sorted(graph):
        if v not in index:
            visit(v)
    return result


# --- The link graph ----------------------------------------------------------

def module_of_object(path):
    """src/buffer for .../src/buffer.cpp.o; None for objects of other files."""
    directory = os.path.basename(os.path.dirname(path))
    if directory not in SOURCE_DIRS:
        return None
    return directory + "/" + os.path.basename(path).split(".")[0]


def program_of(module):
    """The program whose objects hold a module's: pelk, tapd, or kuv (both)."""
    return {"src": "pelk", "lib": "pelk", "tapd": "tapd"}.get(module.split("/")[0], "kuv")


# Where a program's objects find the symbols they use.  The support
# library's look in both programs last, so that a use of either shows.
LOOKUP = {"pelk": ("pelk", "kuv"), "tapd": ("tapd", "kuv"), "kuv": ("kuv", "pelk", "tapd")}


def link_graph(objects):
    """The modules' dependencies by the symbols their objects use."""
    defined = {"pelk": {}, "tapd": {}, "kuv": {}}
    used = {}
    for path in objects:
        module = module_of_object(path)
        if not module:
            continue
        out = subprocess.run(["nm", "--defined-only", "-g", path], capture_output=True, text=True,
                             check=True).stdout
        for line in out.splitlines():
            parts = line.split()
            # Strong definitions only: inline functions and templates are
            # weak, defined again in every object that uses them.
            if len(parts) == 3 and parts[1] in "TDBR":
                defined[program_of(module)].setdefault(parts[2], module)
        out = subprocess.run(["nm", "-u", path], capture_output=True, text=True, check=True).stdout
        used.setdefault(module, set()).update(line.split()[-1] for line in out.splitlines() if line.strip())
    graph = {}
    for module, symbols in used.items():
        deps = graph.setdefault(module, set())
        for symbol in symbols:
            owner = next((defined[p][symbol] for p in LOOKUP[program_of(module)] if symbol in defined[p]), None)
            if owner and owner != module:
                deps.add(owner)
    return graph


# --- Tokens ------------------------------------------------------------------

TOKEN = re.compile(r"""
    (?P<newline>\n)
  | (?P<space>[ \t\r\f\v]+|\\\n)
  | (?P<comment>//[^\n]*|/\*.*?(?:\*/|\Z))
  | (?P<string>(?:u8|u|U|L)?R"(?P<delim>[^()\\\s]{0,16})\(.*?\)(?P=delim)"
              |(?:u8|u|U|L)?"(?:\\.|[^"\\\n])*"?
              |(?:u8|u|U|L)?'(?:\\.|[^'\\\n])*'?)
  | (?P<number>\.?\d(?:[eEpP][+-]|[\w.'])*)
  | (?P<id>[A-Za-z_]\w*)
  | (?P<punct>->|::|.)
""", re.S | re.X)


def tokens(text):
    """The tokens of a C++ source, without comments, as (kind, text) pairs,
    each preprocessing directive as one ("directive", [tokens]) pair.  The
    kinds are "id", "string", "number" and "punct"."""
    out, directive, line_start = [], None, True
    for m in TOKEN.finditer(text):
        kind = m.lastgroup
        if kind == "newline":
            if directive is not None:
                out.append(("directive", directive))
                directive = None
            line_start = True
            continue
        if kind in ("space", "comment"):
            if kind == "comment" and "\n" in m.group() and directive is not None:
                out.append(("directive", directive))
                directive = None
                line_start = True
            continue
        token = (kind, m.group())
        if line_start and token == ("punct", "#"):
            directive = []
        elif directive is not None:
            directive.append(token)
        else:
            out.append(token)
        line_start = False
    if directive is not None:
        out.append(("directive", directive))
    return out


KEYWORDS = frozenset("""
    alignas alignof asm auto bool break case catch char char8_t char16_t char32_t class concept
    const consteval constexpr constinit const_cast continue decltype default delete do double
    dynamic_cast else enum explicit export extern false final float for friend goto if inline int
    long mutable namespace new noexcept nullptr operator override private protected public
    register reinterpret_cast requires return short signed sizeof static static_assert
    static_cast struct switch template this thread_local throw true try typedef typeid typename
    union unsigned using virtual void volatile wchar_t while __attribute__ __restrict
    __extension__ __inline
""".split())


def usage(toks):
    """The names a file uses: (names used bare or qualified, names used as
    members after '.', '->' or '::').  A name of the standard library
    (std::string) is none of the project's."""
    bare, members = set(), set()

    def scan(seq):
        previous = before = None  # the two tokens before this one
        for token in seq:
            kind, text = token
            if kind == "directive":
                if not (text and text[0] == ("id", "include")):
                    scan(text)
                previous = before = None
                continue
            if kind == "id" and text not in KEYWORDS and (before, previous) != (("id", "std"), ("punct", "::")):
                if previous in (("punct", "."), ("punct", "->")):
                    members.add(text)
                else:
                    bare.add(text)
                    if previous == ("punct", "::"):
                        members.add(text)
            before, previous = previous, token

    scan(toks)
    return bare, members


TYPE_WORDS = frozenset("auto bool char char8_t char16_t char32_t double float int long short signed "
                       "unsigned void wchar_t".split())
DECLARATOR_END = frozenset(",);=[{:(")


def local_names(toks):
    """The names a file declares for itself in a function: a parameter or a
    variable, a name right after its type ("int subcommand)", "size_t index;",
    "std::vector<int> v;", "const char* problem;").  A name it cannot tell
    it counts as the file's own, so that no include is called missing for it."""
    names = set()
    flat = [t for t in toks if t[0] != "directive"]
    for j in range(1, len(flat) - 1):
        kind, text = flat[j]
        if kind != "id" or text in KEYWORDS:
            continue
        previous, following = flat[j - 1], flat[j + 1]
        if following[0] != "punct" or following[1] not in DECLARATOR_END:
            continue
        if (previous[0] == "id" and (previous[1] not in KEYWORDS or previous[1] in TYPE_WORDS)) or \
                (previous == ("punct", ">") and following[1] in ";={([,") or \
                (previous in (("punct", "*"), ("punct", "&")) and following[1] in ";=,)[" and
                 flat[j - 2][0] == "id" and flat[j - 2][1] in TYPE_WORDS):
            names.add(text)
    return names


# Members of the standard library's types that project headers declare too
# (text.empty(), table.fill(...)): a use of one says nothing of which type.
STANDARD_MEMBERS = frozenset("""
    at append assign back begin c_str capacity cbegin cend clear compare contains count data emplace
    emplace_back empty end erase fill find first front get index insert length pop_back push_back rbegin
    release rend reserve reset resize rfind second size str substr swap value what
""".split())


# --- What a header declares --------------------------------------------------
#
# A tolerant scan: it walks the declarations of the namespace scope, the
# class bodies and the enum bodies, skips the bodies of functions and the
# initialisers, and takes as declared every name that stands where a
# declaration puts its name.  What it cannot tell it counts as declared, so
# that a header is never called unused for a name it does declare.

CLOSE = {"(": ")", "[": "]", "{": "}"}


def skip_group(toks, i):
    """The index after the bracket group that opens at toks[i]."""
    opening = toks[i][1]
    closing, depth = CLOSE[opening], 0
    while i < len(toks):
        text = toks[i][1] if toks[i][0] == "punct" else None
        if text == opening:
            depth += 1
        elif text == closing:
            depth -= 1
            if depth == 0:
                return i + 1
        i += 1
    return i


def skip_angles(toks, i):
    """The index after the template argument list that opens at toks[i]."""
    depth = 0
    while i < len(toks):
        kind, text = toks[i]
        if kind == "punct" and text in "([{":
            i = skip_group(toks, i)
            continue
        if kind == "punct" and text == "<":
            depth += 1
        elif kind == "punct" and text == ">":
            depth -= 1
            if depth == 0:
                return i + 1
        elif kind == "punct" and text == ";":
            return i
        i += 1
    return i


def without_decorations(stmt):
    """A statement without its template heads, attributes and alignas."""
    out, i = [], 0
    while i < len(stmt):
        kind, text = stmt[i]
        following = stmt[i + 1] if i + 1 < len(stmt) else (None, None)
        if (kind, text) == ("id", "template") and following == ("punct", "<"):
            i = skip_angles(stmt, i + 1)
        elif kind == "id" and text in ("__attribute__", "alignas", "__declspec") and following == ("punct", "("):
            i = skip_group(stmt, i + 1)
        elif (kind, text) == ("punct", "[") and following == ("punct", "["):
            i = skip_group(stmt, i)
        else:
            out.append(stmt[i])
            i += 1
    return out


# What may follow the name a declarator declares.
TERMINATORS = {";", "=", "[", ",", "{", ":", "("}
BODY = ("body", "{}")


def statement_names(stmt):
    """The names a declaration statement declares: (names, member-style
    names), the latter for names qualified by a class (X::f)."""
    stmt = without_decorations(stmt)
    names, qualified = set(), set()
    if not stmt:
        return names, qualified
    first = stmt[0]
    if first in (("id", "friend"), ("id", "static_assert")):
        return names, qualified
    if first == ("id", "using"):
        if len(stmt) > 1 and stmt[1] != ("id", "namespace"):
            ids = [t for k, t in stmt if k == "id" and t not in KEYWORDS]
            if ("punct", "=") in stmt and ids:
                names.add(ids[0])
            elif ids:
                names.add(ids[-1])
        return names, qualified
    # A forward declaration ("struct X;", "enum class E : int;") declares
    # the type; "struct stat st" only names it.
    found = type_name(stmt)
    if found and found[0] is not None and (found[1] == len(stmt) or stmt[found[1]] == ("punct", ":")):
        names.add(stmt[found[0]][1])
    # Declarators: the name before a parameter list, an initialiser, an
    # array bound, a bit-field, the next declarator or the end; and the name
    # of a pointer to function, "(*name)".
    depth = angles = 0
    in_initialiser = False
    padded = stmt + [("punct", ";")]
    for j, (kind, text) in enumerate(padded[:-1]):
        following = padded[j + 1]
        previous = padded[j - 1] if j else (None, None)
        if kind == "punct":
            if text in "([{":
                depth += 1
            elif text in ")]}":
                depth -= 1
            elif text == "<" and previous[0] == "id" and previous[1] != "operator" and depth == 0:
                angles += 1
            elif text == ">" and angles and depth == 0:
                angles -= 1
            elif text == "=" and depth == 0 and not angles:
                in_initialiser = True
            elif text == "," and depth == 0 and not angles:
                in_initialiser = False
            continue
        if kind != "id" or text in KEYWORDS or in_initialiser:
            continue
        if depth == 1 and previous in (("punct", "*"), ("punct", "&")) and following == ("punct", ")") \
                and j >= 2 and padded[j - 2] == ("punct", "("):
            names.add(text)
            continue
        if depth or angles:
            continue
        if (following[0] == "punct" and following[1] in TERMINATORS) or following == BODY:
            (qualified if previous == ("punct", "::") else names).add(text)
    return names, qualified


TYPE_KEYWORDS = ("struct", "class", "union", "enum")


def type_name(stmt, keywords=TYPE_KEYWORDS):
    """For a statement with one of keywords: (the index of the name after
    it, or None when there is none; the index after the keyword and name).
    None for a statement without them."""
    for j, (kind, text) in enumerate(stmt):
        if kind == "id" and text in keywords:
            k = j + 1
            while k < len(stmt) and stmt[k] in (("id", "class"), ("id", "struct")):
                k += 1
            if k < len(stmt) and stmt[k][0] == "id" and stmt[k][1] not in KEYWORDS:
                return k, k + 1
            return None, k
    return None


def class_head_p(stmt):
    """Whether stmt, before a brace, is the head of a class or enum body
    (keyword, optional name, optional final, optional base or underlying
    type) rather than a variable of an elaborated type."""
    found = type_name(stmt)
    if found is None:
        return False
    k = found[1]
    if k < len(stmt) and stmt[k] == ("id", "final"):
        k += 1
    return k == len(stmt) or stmt[k] == ("punct", ":")


def block_kind(stmt):
    """What the brace after stmt opens: "namespace", "class", "enum",
    "scoped_enum", "function" (a body) or "initialiser"."""
    stmt = without_decorations(stmt)
    ids = [t for k, t in stmt if k == "id"]
    depth, parameters, assigns = 0, False, False
    for kind, text in stmt:
        if kind != "punct":
            continue
        if text in "([":
            if depth == 0 and text == "(":
                parameters = True
            depth += 1
        elif text in ")]":
            depth -= 1
        elif text == "=" and depth == 0:
            assigns = True
    if "namespace" in ids:
        return "namespace"
    if stmt and stmt[0] == ("id", "extern") and all(k == "string" for k, _ in stmt[1:]):
        return "namespace"
    if assigns:
        return "initialiser"
    if parameters:
        return "function"
    if not class_head_p(stmt):
        return "initialiser"
    if "enum" in ids:
        after = ids[ids.index("enum") + 1:]
        return "scoped_enum" if after and after[0] in ("class", "struct") else "enum"
    return "class"


def scan_enum(toks, i, out):
    """Collects the enumerators of the body that opens at toks[i]; returns
    the index after it."""
    end = skip_group(toks, i)
    expect_name = True
    j = i + 1
    while j < end - 1:
        kind, text = toks[j]
        if kind == "punct" and text in "([{":
            j = skip_group(toks, j)
            continue
        if expect_name and kind == "id":
            out.add(text)
        expect_name = (kind, text) == ("punct", ",")
        j += 1
    return end


def scan_scope(toks, i, names, members, in_class):
    """Collects the declarations of a scope that starts at toks[i], up to
    its closing brace; returns the index after it."""
    top = members if in_class else names
    stmt = []

    def declare(stmt):
        declared, qualified = statement_names(stmt)
        top.update(declared)
        members.update(qualified)

    while i < len(toks):
        kind, text = toks[i]
        if kind == "directive":
            if len(text) > 1 and text[0] == ("id", "define") and text[1][0] == "id":
                names.add(text[1][1])
            i += 1
            continue
        punct = text if kind == "punct" else None
        if punct == "}":
            declare(stmt)
            return i + 1
        if punct == ";":
            declare(stmt)
            stmt = []
            i += 1
            continue
        if punct == ":" and in_class and len(stmt) == 1 and stmt[0][1] in ("public", "private", "protected"):
            stmt = []
            i += 1
            continue
        if punct != "{":
            stmt.append(toks[i])
            i += 1
            continue
        kind_of_block = block_kind(stmt)
        if kind_of_block in ("namespace", "class", "enum", "scoped_enum"):
            # The head names the type or namespace; a base-class list does not.
            head = without_decorations(stmt)
            found = type_name(head, TYPE_KEYWORDS + ("namespace",))
            if found and found[0] is not None:
                top.add(head[found[0]][1])
            if kind_of_block == "namespace":
                i = scan_scope(toks, i + 1, names, members, in_class)
            elif kind_of_block == "class":
                i = scan_scope(toks, i + 1, names, members, True)
            else:
                i = scan_enum(toks, i, members if in_class or kind_of_block == "scoped_enum" else names)
            stmt = [BODY]
        elif kind_of_block == "function":
            declare(stmt)
            i = skip_group(toks, i)
            stmt = []
        else:
            stmt.append(BODY)
            i = skip_group(toks, i)
    declare(stmt)
    return i


def declarations(toks):
    """What a header declares: (names of its namespace scope, names of
    members, which a user names after '.', '->' or '::')."""
    names, members = set(), set()
    i = 0
    while i < len(toks):
        i = scan_scope(toks, i, names, members, False)
    return names, members


# --- The checks --------------------------------------------------------------

def check_includes(root, files, users, failures):
    """Builds the include graph of the modules' files; reports the includes
    that cross a layer, the includes of nothing used, and the names used
    from a header that is not included (of the users' files too)."""
    graph = {module_of(path): set() for path in files}
    included = {}  # file -> [(as written, the file it names)]
    for path in files + users:
        directory = path.split("/")[0]
        included[path] = []
        for header in INCLUDE.findall(read(root, path)):
            target = resolve(root, path, header)
            if target is None:
                # A header of another layer named as if it were local
                # does not compile; say which rule it breaks all the same.
                for other in ("src", "lib"):
                    if directory in ("kuv", "tapd") and os.path.isfile(
                            os.path.join(root, other, os.path.basename(header))):
                        failures.append("%s includes %s, a header of the archiver" % (path, header))
                        break
                continue
            included[path].append((header, target))
            if directory not in MAY_INCLUDE:
                continue
            top = target.split("/")[0]
            dep = module_of(target)
            if top not in MAY_INCLUDE[directory] and not (directory == "lib" and dep in LIB_MAY_USE):
                if directory == "lib":
                    failures.append("%s depends on %s: lib/ uses only lib/, kuv/ and %s" %
                                    (module_of(path), dep, ", ".join(sorted(LIB_MAY_USE))))
                else:
                    failures.append("%s includes %s, a header of %s" %
                                    (path, header, LAYER_NAME.get(top, "the tests")))
            if dep != module_of(path) and dep in graph:
                graph[module_of(path)].add(dep)

    parsed = {path: tokens(read(root, path)) for path in included}
    declared = {path: declarations(parsed[path]) for path in included}

    # Which headers declare each name, at namespace scope or as a member.
    # A name of more than one header is used from none of them: the check
    # cannot tell which, and calls no include missing or stale for it.
    owners = {}
    for path in included:
        if path.endswith(".h"):
            for name in declared[path][0] | declared[path][1]:
                owners.setdefault(name, set()).add(path)

    def reachable(path):
        seen, todo = set(), [t for _, t in included[path]]
        while todo:
            header = todo.pop()
            if header not in seen:
                seen.add(header)
                todo += [t for _, t in included.get(header, ())]
        return seen

    for path in included:
        bare, as_members = usage(parsed[path])
        seen = reachable(path)
        direct = {target for _, target in included[path]}
        own = declared[path][0] | declared[path][1] | local_names(parsed[path])
        for header, target in included[path]:
            if path.endswith(".cpp") and module_of(target) == module_of(path):
                continue  # a file's own header
            names, members = declared[target]
            if names & bare:
                continue
            # x.size tells only that some type has a member size: it counts
            # for this header unless another header in view has one too.
            others = set()
            for other in seen - {target}:
                others |= declared[other][1]
            if (members & as_members) - others:
                continue
            failures.append("%s includes %s but uses nothing it declares" % (path, header))
        # A name that reaches the file only through what another header
        # includes: the file includes its header itself.  A header out of
        # view, or the file's own declaration of the name, declares some
        # other thing of the same name.
        for name in sorted((bare | as_members) - own):
            if len(owners.get(name, ())) != 1:
                continue
            (header,) = owners[name]
            if header in direct or header == path or header not in seen:
                continue
            names, members = declared[header]
            if (name in bare and name in names) or (
                    name in as_members and name in members and name not in STANDARD_MEMBERS):
                failures.append("%s uses %s of %s but does not include it" % (path, name, header))
    return graph


def check_format_names(root, files, failures):
    for path in files:
        if FORMAT_FILES.match(path):
            continue
        for number, line in enumerate(read(root, path).splitlines(), 1):
            for name in FORMAT_ENUMERATORS.findall(line):
                failures.append("%s:%d names %s: outside the format table's rows (src/format*.cpp), "
                                "the option table and its enum, ask the format's row" % (path, number, name))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--root", default=os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    parser.add_argument("--graph", action="store_true", help="print every dependency")
    parser.add_argument("--objects", nargs="*", default=[], help="object files of the modules")
    args = parser.parse_args()
    root = args.root

    failures = []
    files = source_files(root)
    graph = check_includes(root, files, source_files(root, USER_DIRS), failures)
    check_format_names(root, files, failures)
    if args.graph:
        for name in sorted(graph):
            print("%s: %s" % (name, " ".join(sorted(graph[name]))))
    for component in strongly_connected(graph):
        failures.append("include cycle among: " + " ".join(component))

    graphs = "include graph"
    if args.objects and not shutil.which("nm"):
        print("nm not found: the link graph is not checked")
    elif args.objects:
        links = link_graph(args.objects)
        for component in strongly_connected(links):
            failures.append("link cycle among: " + " ".join(component))
        graphs = "include or link graph"

    for f in dict.fromkeys(failures):
        print(f)
    if failures:
        return 1
    print("layering ok: %d modules, no cycle in the %s, no stale or missing include" % (len(graph), graphs))
    return 0


if __name__ == "__main__":
    sys.exit(main())
