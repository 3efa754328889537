#!/usr/bin/env python3
"""Mutation testing of the project's C++ sources.

    scripts/mutants.py [options] FILE...

Finds small faults that could be made in the function bodies of FILE (paths
relative to the repository root), builds each one in a scratch copy of the
checkout and runs the test programs that cover the file. A mutant that no test
notices ("survived") points at behaviour that the tests do not pin down.

The checkout and its build/ are never written: the scratch tree lives in
--work (default ${TMPDIR:-/tmp}/sph-mutants-<hash of the repository path>),
is brought in line with the working tree at every start, and keeps its build
folder between runs, so only the first run builds everything.

Options:
  --list                 only list the mutation sites; build nothing
  --kinds K1,K2          only these kinds (relational, logical, arithmetic,
                         constant, boolean, negate, delete-call, early-return)
  --lines FILE:FROM-TO   only sites on these lines (repeatable)
  --changed REV          only sites on lines changed since git revision REV
  --sample N --seed S    a reproducible random sample of N of the sites
  --work DIR             the scratch folder
  --json PATH            the results (default <work>/mutants.json)
  --equivalents PATH     known equivalent mutants (default
                         scripts/mutants_equivalent.txt)
  --fail-on-survivor     exit 1 when a mutant survived or an equivalent entry
                         is stale
  --expect-caught        exit 1 unless every mutant run was caught (a check
                         of the tool and of tests known to catch them)
  --only PATH            only the mutants listed in PATH, in the format of the
                         equivalents file (each run writes its survivors in
                         that format beside its JSON, for a second run)
  --programs P1,P2       only these of the covering test programs (a quick
                         check; the score then counts only what they catch)

Exit status: 0 when the run finished, 1 with --fail-on-survivor or
--expect-caught (see above), 2 for a usage error or when the tests fail on
the unmutated tree.
"""

import argparse
import bisect
import contextlib
import fcntl
import hashlib
import json
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import time
from dataclasses import dataclass, field
from decimal import Context, Decimal, InvalidOperation, localcontext

KINDS = ("relational", "logical", "arithmetic", "constant", "boolean", "negate", "delete-call", "early-return")
ARROW = "\u2192"


class UsageError(Exception):
    pass


# --------------------------------------------------------------------------
# Lexer

@dataclass
class Token:
    kind: str  # ident, num, str, chr, op
    text: str
    start: int
    end: int


_WS = re.compile(r"[ \t\f\v\r\n]+")
_IDENT = re.compile(r"[A-Za-z_$][A-Za-z0-9_$]*")
# A preprocessing number: also covers 0x7Fu, 1'000, 1e-7, 0x1p3, 10ms.
_NUMBER = re.compile(r"\.?[0-9](?:[eEpP][+-]|'[0-9A-Za-z_]|[0-9A-Za-z_.])*")
_RAW_OPEN = re.compile(r'(?:u8|[uUL])?R"([^ ()\\\t\n]{0,16})\(')
_STRING = re.compile(r'(?:u8|[uUL])?"(?:[^"\\\n]|\\.)*"(?:[A-Za-z_][A-Za-z0-9_]*)?')
_CHAR = re.compile(r"(?:u8|[uUL])?'(?:[^'\\\n]|\\.)*'(?:[A-Za-z_][A-Za-z0-9_]*)?")
_OPS = sorted("""
>>= <<= <=> ->* ... :: -> ++ -- << >> <= >= == != && || += -= *= /= %= &= |= ^= .* ##
{ } [ ] ( ) ; : , . ? ~ ! + - * / % ^ & | = < > #
""".split(), key=len, reverse=True)


def _skip_directive(text, pos):
    """End of the preprocessor line that starts at pos (continuations and comments included)."""
    n = len(text)
    while pos < n:
        c = text[pos]
        if c == "\\" and text.startswith("\n", pos + 1):
            pos += 2
        elif c == "\\" and text.startswith("\r\n", pos + 1):
            pos += 3
        elif c in "\"'":  # "/*" in a string is no comment
            m = (_STRING if c == '"' else _CHAR).match(text, pos)
            pos = m.end() if m else pos + 1
        elif text.startswith("/*", pos):
            close = text.find("*/", pos + 2)
            pos = n if close < 0 else close + 2
        elif text.startswith("//", pos) or c == "\n":
            return _skip_line_comment(text, pos) if c == "/" else pos
        else:
            pos += 1
    return pos


def _skip_line_comment(text, pos):
    n = len(text)
    while True:
        end = text.find("\n", pos)
        if end < 0:
            return n
        # A backslash at the end of a line comment continues it.
        if end > 0 and text[end - 1] == "\\" or end > 1 and text[end - 2:end] == "\\\r":
            pos = end + 1
            continue
        return end


def tokenize(text):
    """Tokens of C++ source text; comments and preprocessor lines are dropped."""
    tokens = []
    pos, n = 0, len(text)
    line_start = True  # only white space or comments since the start of the line
    while pos < n:
        m = _WS.match(text, pos)
        if m:
            if "\n" in m.group():
                line_start = True
            pos = m.end()
            continue
        if text.startswith("//", pos):
            pos = _skip_line_comment(text, pos)
            continue
        if text.startswith("/*", pos):
            close = text.find("*/", pos + 2)
            pos = n if close < 0 else close + 2
            continue
        if text[pos] == "#" and line_start:
            pos = _skip_directive(text, pos + 1)
            continue
        if text.startswith("\\\n", pos):  # a stray line splice
            pos += 2
            continue
        line_start = False
        m = _RAW_OPEN.match(text, pos)
        if m:
            close = text.find(")" + m.group(1) + '"', m.end())
            end = n if close < 0 else close + len(m.group(1)) + 2
            tokens.append(Token("str", text[pos:end], pos, end))
            pos = end
            continue
        m = _STRING.match(text, pos) or _CHAR.match(text, pos)
        if m:
            kind = "str" if m.group().lstrip("u8UL").startswith('"') else "chr"
            tokens.append(Token(kind, m.group(), pos, m.end()))
            pos = m.end()
            continue
        m = _NUMBER.match(text, pos)
        if m:
            tokens.append(Token("num", m.group(), pos, m.end()))
            pos = m.end()
            continue
        m = _IDENT.match(text, pos)
        if m:
            tokens.append(Token("ident", m.group(), pos, m.end()))
            pos = m.end()
            continue
        for op in _OPS:
            if text.startswith(op, pos):
                break
        else:
            op = text[pos]
        tokens.append(Token("op", op, pos, pos + len(op)))
        pos += len(op)
    return tokens


def match_brackets(tokens):
    """Index of the partner of every (, [ and { token and of its closing token."""
    pairs = {"(": ")", "[": "]", "{": "}"}
    closing = {v: k for k, v in pairs.items()}
    match, stack = {}, []
    for i, t in enumerate(tokens):
        if t.kind != "op":
            continue
        if t.text in pairs:
            stack.append(i)
        elif t.text in closing:
            # Tolerate an unbalanced file: close up to the nearest partner.
            while stack and tokens[stack[-1]].text != closing[t.text]:
                stack.pop()
            if stack:
                j = stack.pop()
                match[i], match[j] = j, i
    return match


# --------------------------------------------------------------------------
# Function definitions

@dataclass
class Function:
    name: str
    return_type: str
    kind: str  # function, constructor, destructor
    open: int  # token index of the body's {
    close: int  # token index of its }


NOT_A_TYPE = {"static", "inline", "virtual", "explicit", "constexpr", "consteval", "constinit", "friend",
              "extern", "__inline", "__forceinline", "typename"}
NOT_A_NAME = {"noexcept", "throw", "decltype", "alignas", "__attribute__", "__declspec", "sizeof", "alignof",
              "requires", "static_assert", "if", "while", "for", "switch", "return", "catch", "typeid"}
ACCESS = {"public", "private", "protected", "signals", "slots", "Q_SIGNALS", "Q_SLOTS"}


def find_functions(text, tokens=None, match=None):
    """Function bodies of a file, with their names and return types."""
    tokens = tokenize(text) if tokens is None else tokens
    match = match_brackets(tokens) if match is None else match
    found = []
    _scan_scope(text, tokens, match, 0, len(tokens), [], found)
    return found


def _scan_scope(text, tokens, match, i, end, classes, found):
    head = []  # top-level token indices since the last declaration ended; a group counts by its opener
    while i < end:
        t = tokens[i]
        x = t.text if t.kind == "op" else None
        if x == ";":
            head = []
            i += 1
        elif x == "}":
            return
        elif x in ("(", "[") and i in match:
            head.append(i)
            i = match[i] + 1
        elif x == ":" and head and all(tokens[k].text in ACCESS for k in head):
            head = []
            i += 1
        elif x == "{":
            close = match.get(i, end)
            what, info = _classify_head(text, tokens, match, head, classes)
            if what == "scope":
                _scan_scope(text, tokens, match, i + 1, close, classes + info, found)
                head = []
            elif what == "function":
                name, return_type, kind = info
                found.append(Function(name, return_type, kind, i, close))
                head = []
            else:  # data, or a member initialiser's braces: part of the declaration
                head.append(i)
            i = close + 1
        else:
            head.append(i)
            i += 1


def _template_prefix_end(tokens, head):
    """Position in head after a leading template <...>."""
    if not head or tokens[head[0]].text != "template":
        return 0
    depth, k = 0, 1
    while k < len(head):
        x = tokens[head[k]].text
        if x == "<":
            depth += 1
        elif x == ">":
            depth -= 1
        elif x == ">>":
            depth -= 2
        k += 1
        if depth <= 0:
            break
    return k


def _classify_head(text, tokens, match, head, classes):
    """What a { at namespace or class scope opens: ("scope", [class name or nothing]),
    ("function", (name, return type, kind)) or ("data", None)."""
    start = _template_prefix_end(tokens, head)
    body = head[start:]
    words = [tokens[k].text for k in body]
    if not words:
        return "data", None
    lead = [w for w in words[:3] if w != "inline"]
    if lead and lead[0] == "namespace":
        return "scope", []
    if words[0] == "extern" and len(words) == 2 and tokens[body[1]].kind == "str":
        return "scope", []
    if words[0] == "enum":
        return "data", None
    if words[0] in ("class", "struct", "union"):
        name = ""
        for k in body[1:]:
            w = tokens[k].text
            if w == ":":
                break
            if tokens[k].kind == "ident" and w not in ("final", "alignas"):
                name = w
        return "scope", [name] if name else []
    # A function head: the parameter list ends the declarator; an initialiser
    # list may follow after a single colon.
    colon = next((n for n, k in enumerate(body) if tokens[k].text == ":"), None)
    declarator = body if colon is None else body[:colon]
    arrow = next((n for n, k in enumerate(declarator) if tokens[k].text == "->"), None)
    trailing = [] if arrow is None else declarator[arrow + 1:]
    if arrow is not None:
        declarator = declarator[:arrow]
    candidates = []  # (first index of the name in declarator, index of the parameter list)
    k = 0
    while k < len(declarator):
        tok = tokens[declarator[k]]
        if tok.text == "operator" and tok.kind == "ident":
            m = k + 1
            if (m + 1 < len(declarator) and tokens[declarator[m]].text == "(" and
                    match.get(declarator[m]) == declarator[m] + 1 and tokens[declarator[m + 1]].text == "("):
                params = m + 1  # operator()
            else:
                while m < len(declarator) and tokens[declarator[m]].text != "(":
                    m += 1
                params = m
            if params < len(declarator):
                candidates.append((k, params))
            k = params + 1
            continue
        if tok.text == "=" and tok.kind == "op":
            return "data", None
        if (tok.text == "(" and tok.kind == "op" and k > 0 and tokens[declarator[k - 1]].kind == "ident"
                and tokens[declarator[k - 1]].text not in NOT_A_NAME):
            candidates.append((k - 1, k))
        k += 1
    if not candidates:
        return "data", None
    if colon is not None and (tokens[body[-1]].kind == "ident" or tokens[body[-1]].text == ">"):
        return "init", None  # a member initialiser in braces, e.g. mValue{1}: the body comes later
    name_at, _ = candidates[-1]
    # The name reaches back over A::B::~C and template arguments of a qualifier.
    first = name_at
    while first >= 2:
        prev = tokens[declarator[first - 1]].text
        if prev == "~":
            first -= 1
            continue
        if prev != "::":
            break
        before = first - 2
        if tokens[declarator[before]].text == ">":
            depth = 0
            while before >= 0:
                w = tokens[declarator[before]].text
                depth += {">": 1, ">>": 2, "<": -1}.get(w, 0)
                if depth <= 0 and w == "<":
                    break
                before -= 1
            before -= 1
        if before < 0 or tokens[declarator[before]].kind != "ident":
            break
        first = before
    if first == 1 and tokens[declarator[0]].text == "~":
        first = 0
    name_end = candidates[-1][1]
    name = _join(text, tokens, match, declarator[first:name_end], full_groups=True)
    if classes:
        name = "::".join(classes) + "::" + name
    kept = []
    skip_group = False
    for k in declarator[:first]:
        w = tokens[k].text
        if skip_group:
            skip_group = False
            if w == "(":
                continue
        if w in NOT_A_TYPE:
            continue
        if w in ("__attribute__", "alignas", "__declspec"):
            skip_group = True
            continue
        if w == "[":  # [[attribute]]
            continue
        kept.append(k)
    return_type = _join(text, tokens, match, kept, full_groups=True)
    if trailing and return_type in ("auto", ""):
        return_type = _join(text, tokens, match, trailing, full_groups=True)
    last = name.split("::")[-1]
    if return_type:
        kind = "function"
    elif last.startswith("~"):
        kind = "destructor"
    elif last.startswith("operator"):
        kind = "function"
        return_type = last[len("operator"):].strip()
    else:
        kind = "constructor"
    return "function", (name, return_type, kind)


def _join(text, tokens, match, indices, full_groups):
    """Source text of the listed head entries (a group opener stands for its whole group)."""
    out = []
    prev_end = None
    for k in indices:
        t = tokens[k]
        end = tokens[match[k]].end if full_groups and t.text in ("(", "[") and k in match else t.end
        if prev_end is not None and text[prev_end:t.start].strip() == "" and text[prev_end:t.start]:
            out.append(" ")
        out.append(" ".join(text[t.start:end].split()))
        prev_end = end
    return "".join(out)


# --------------------------------------------------------------------------
# Mutation sites

@dataclass
class Site:
    file: str
    line: int
    column: int
    offset: int  # byte offset of the original text
    kind: str
    function: str
    original: str
    replacement: str
    occurrence: int = 1  # among the sites with the same change in the same function
    equivalent: object = None  # the matching EquivalentEntry

    @property
    def change(self):
        return normalise(readable(self.original)) + " " + ARROW + " " + normalise(readable(self.replacement))

    @property
    def location(self):
        return "%s:%d:%d" % (self.file, self.line, self.column)

    def describe(self, limit=None):
        change = self.change
        if limit and len(change) > limit:
            change = change[:limit - 3] + "..."
        return "%s: %s" % (self.kind, change)


def normalise(text):
    return " ".join(text.split())


def readable(text):
    """Source text (bytes as latin-1) as the UTF-8 it is."""
    return text.encode("latin-1").decode("utf-8", "replace")


RELATIONAL = {"<": "<=", "<=": "<", ">": ">=", ">=": ">", "==": "!=", "!=": "=="}
LOGICAL = {"&&": "||", "||": "&&"}
ARITHMETIC = {"+": "-", "-": "+", "*": "/", "/": "*", "+=": "-=", "-=": "+="}
STEP = {"++": "--", "--": "++"}
NOT_CALLEES = {"return", "delete", "throw", "co_return", "co_await", "co_yield", "new", "sizeof", "typeid",
               "goto", "break", "continue", "case", "default", "using", "typedef", "static_assert", "assert"}


def mutate_number(literal):
    """The mutated form of an integer or floating literal, or None when it is left alone."""
    m = re.fullmatch(r"(0[xX])([0-9A-Fa-f']+)([uUlLzZ]*)", literal)
    if m:
        return m.group(1) + _next_digits(m.group(2), 16) + m.group(3)
    m = re.fullmatch(r"(0[bB])([01']+)([uUlLzZ]*)", literal)
    if m:
        return m.group(1) + _next_digits(m.group(2), 2) + m.group(3)
    if re.match(r"0[xXbB]", literal):
        return None  # hexadecimal floating literals and the like
    m = re.fullmatch(r"([0-9']+)([A-Za-z_][A-Za-z0-9_]*)?", literal)
    if m and not re.match(r"[eE][+-]?[0-9]", m.group(2) or ""):
        digits = m.group(1).replace("'", "")
        if len(digits) > 1 and digits.startswith("0"):
            if not re.fullmatch(r"[0-7]+", digits):
                return None
            return "0" + format(_next_value(int(digits, 8)), "o") + (m.group(2) or "")
        return str(_next_value(int(digits))) + (m.group(2) or "")
    m = re.fullmatch(r"((?:[0-9']*\.[0-9']*|[0-9']+)(?:[eE][+-]?[0-9']+)?)([fFlL]?)", literal)
    if not m or not re.search(r"[.eE]", m.group(1)):
        return None
    number = m.group(1).replace("'", "")
    with localcontext(Context(prec=1000)):
        try:
            value = Decimal(number)
            new = Decimal(1) if value == 0 else Decimal(0) if value == 1 else value + 1
            if re.search(r"[eE]", number):
                # 1e7 becomes 10000001.0: still a floating literal, and no exponent to get wrong.
                out = format(new, "f")
                if "." not in out:
                    out += ".0"
                if len(out) > 40:
                    out = repr(float(new))
            else:
                fraction = number.partition(".")[2]
                out = format(new.quantize(Decimal(1).scaleb(-len(fraction))), "f")
                if "." in number and not fraction:
                    out += "."
        except InvalidOperation:
            return None
    return out + m.group(2)


def _next_value(value):
    return 1 if value == 0 else 0 if value == 1 else value + 1


def _next_digits(digits, base):
    plain = digits.replace("'", "")
    new = _next_value(int(plain, base))
    out = format(new, "x" if base == 16 else "b")
    if base == 16 and (any(c.isupper() for c in plain) or not any(c.isalpha() for c in plain)):
        out = out.upper()
    return out.rjust(len(plain), "0")


def _is_binary(text, tok):
    """Binary operators stand between white space (the sources are clang-formatted)."""
    return (tok.start > 0 and text[tok.start - 1] in " \t\r\n" and
            tok.end < len(text) and text[tok.end] in " \t\r\n")


class _BodyScanner:
    def __init__(self, source, tokens, match, add):
        self.text = source
        self.tokens = tokens
        self.match = match
        self.add = add  # add(kind, start offset, end offset, replacement)

    def block(self, i, end):
        while i < end:
            i = self.statement(i, end)

    def _is(self, i, text):
        return i < len(self.tokens) and self.tokens[i].text == text and self.tokens[i].kind in ("op", "ident")

    def statement(self, i, end):
        tokens, match = self.tokens, self.match
        t = tokens[i]
        x = t.text
        if x == "{" and t.kind == "op":
            close = match.get(i, end)
            self.block(i + 1, close)
            return close + 1
        if x == ";":
            return i + 1
        if t.kind == "ident" and x in ("if", "while", "switch", "for"):
            j = i + 1
            if x == "if" and self._is(j, "constexpr"):
                j += 1
            if not self._is(j, "(") or j not in match:
                return self.simple(i, end)
            close = match[j]
            self.header(j, close, negate=x in ("if", "while"))
            k = self.statement(close + 1, end) if close + 1 < end else close + 1
            if x == "if" and k < end and self._is(k, "else"):
                k = self.statement(k + 1, end) if k + 1 < end else k + 1
            return k
        if t.kind == "ident" and x == "do":
            k = self.statement(i + 1, end) if i + 1 < end else i + 1
            if self._is(k, "while") and self._is(k + 1, "(") and k + 1 in match:
                close = match[k + 1]
                self.header(k + 1, close, negate=True)
                k = close + 1
                if self._is(k, ";"):
                    k += 1
            return k
        if t.kind == "ident" and x == "try":
            k = self.statement(i + 1, end)
            while self._is(k, "catch") and self._is(k + 1, "(") and k + 1 in match:
                k = self.statement(match[k + 1] + 1, end)
            return k
        if t.kind == "ident" and x == "case":
            k = i + 1
            while k < end and not (tokens[k].text == ":" and tokens[k].kind == "op"):
                k = match[k] + 1 if tokens[k].text in ("(", "[", "{") and k in match else k + 1
            self.sites(i + 1, k)
            return k + 1
        if t.kind == "ident" and x == "default" and self._is(i + 1, ":"):
            return i + 2
        if t.kind == "ident" and self._is(i + 1, ":") and x not in NOT_CALLEES:  # a label
            return i + 2
        return self.simple(i, end)

    def simple(self, i, end):
        """An expression or declaration statement, up to its ; at the same depth."""
        tokens, match = self.tokens, self.match
        k = i
        while k < end:
            x = tokens[k].text
            if tokens[k].kind == "op":
                if x == ";":
                    break
                if x in ("(", "[", "{") and k in match:
                    k = match[k] + 1
                    continue
                if x == "}":
                    break
            k += 1
        stop = min(k, end)  # index of the ; (or of what ended the statement)
        if _is_log_or_assert(tokens, i, stop):
            return stop + 1
        self.sites(i, stop)
        if stop < end and tokens[stop].text == ";" and self._is_call(i, stop):
            first, last = tokens[i], tokens[stop]
            original = self.text[first.start:last.end]
            self.add("delete-call", first.start, last.end, ";" + "\n" * original.count("\n"))
        return stop + 1

    def _is_call(self, i, stop):
        tokens, match = self.tokens, self.match
        if tokens[i].kind != "ident" or tokens[i].text in NOT_CALLEES:
            return False
        k, called = i + 1, False
        while k < stop:
            x = tokens[k].text
            if x in ("::", ".", "->"):
                k += 1
                if self._is(k, "~") or self._is(k, "template"):
                    k += 1
                if k >= stop or tokens[k].kind != "ident":
                    return False
                k += 1
                called = False
            elif x == "(" and k in match:
                k = match[k] + 1
                called = True
            elif x == "[" and k in match:
                k = match[k] + 1
                called = False
            else:
                return False
        return called

    def header(self, open_, close, negate):
        if _is_log_or_assert(self.tokens, open_ + 1, close):
            return
        self.sites(open_ + 1, close)
        if not negate or close == open_ + 1:
            return
        tokens, match = self.tokens, self.match
        first = open_ + 1
        assigns = False  # a declaration or an assignment as the condition
        k = first
        while k < close:
            x = tokens[k].text
            if tokens[k].kind == "op":
                if x in ("(", "[", "{") and k in match:
                    k = match[k] + 1
                    continue
                if x == ";":  # if (init; condition)
                    first, assigns = k + 1, False
                elif x == "=":
                    assigns = True
            k += 1
        if assigns or first >= close:
            return
        start, stop = tokens[first].start, tokens[close - 1].end
        self.add("negate", start, stop, "!(" + self.text[start:stop] + ")")

    def sites(self, i, stop):
        text = self.text
        for tok in self.tokens[i:stop]:
            x = tok.text
            if tok.kind == "op":
                if x in RELATIONAL and _is_binary(text, tok):
                    self.add("relational", tok.start, tok.end, RELATIONAL[x])
                elif x in LOGICAL and _is_binary(text, tok):
                    self.add("logical", tok.start, tok.end, LOGICAL[x])
                elif x in ARITHMETIC and _is_binary(text, tok):
                    self.add("arithmetic", tok.start, tok.end, ARITHMETIC[x])
                elif x in STEP:
                    self.add("arithmetic", tok.start, tok.end, STEP[x])
            elif tok.kind == "num":
                new = mutate_number(x)
                if new is not None and new != x:
                    self.add("constant", tok.start, tok.end, new)
            elif tok.kind == "ident" and x in ("true", "false"):
                self.add("boolean", tok.start, tok.end, "false" if x == "true" else "true")


def _is_log_or_assert(tokens, i, stop):
    """Log records and assertions are not behaviour to mutate."""
    if stop - i >= 2 and tokens[i].text == "record" and tokens[i + 1].text == "<<":
        return True
    for k in range(i, stop):
        t = tokens[k]
        if t.kind != "ident":
            continue
        nxt = tokens[k + 1].text if k + 1 < stop else ""
        if t.text == "ZyLog" and nxt == "::" and k + 2 < stop and tokens[k + 2].text == "Streamer":
            return True
        if t.text in ("printf", "logCommand", "assert", "static_assert") and nxt == "(":
            return True
    return False


def _returns_only_a_constant(tokens, i, stop):
    """A body that is `return CONSTANT;`, perhaps after `(void)argument;` lines: its early
    return would only repeat what the constant's own mutants do, or change nothing."""
    body = [t for t in tokens[i:stop]]
    while len(body) >= 5 and [t.text for t in body[:3]] == ["(", "void", ")"] and body[4].text == ";":
        body = body[5:]
    if len(body) < 2 or body[0].text != "return" or body[-1].text != ";":
        return False
    expr = body[1:-1]
    for k, t in enumerate(expr):
        if t.kind == "ident" and t.text not in ("true", "false", "nullptr"):
            # Type and namespace names only: Vector3d(...), String("..."), QUILO::X is not one.
            nxt = expr[k + 1].text if k + 1 < len(expr) else ""
            if nxt not in ("(", "{") or not t.text[:1].isupper():
                return False
    return bool(expr)


def find_sites(text, path, functions=None):
    """Every mutation site in the function bodies of one file's text (latin-1 decoded bytes)."""
    tokens = tokenize(text)
    match = match_brackets(tokens)
    functions = find_functions(text, tokens, match) if functions is None else functions
    newlines = [m.start() for m in re.finditer("\n", text)]
    sites = []

    for fn in functions:
        def add(kind, start, end, replacement, fn=fn):
            line = bisect.bisect_left(newlines, start) + 1
            line_start = newlines[line - 2] + 1 if line >= 2 else 0
            column = len(text[line_start:start].encode("latin-1").decode("utf-8", "replace")) + 1
            sites.append(Site(path, line, column, start, kind, fn.name, text[start:end], replacement))

        if fn.close > fn.open + 1 and not _returns_only_a_constant(tokens, fn.open + 1, fn.close):
            brace = tokens[fn.open]
            if fn.kind in ("constructor", "destructor") or fn.return_type == "void":
                add("early-return", brace.start, brace.end, "{ return;")
            elif not fn.return_type.endswith("&"):
                add("early-return", brace.start, brace.end, "{ return {};")
        _BodyScanner(text, tokens, match, add).block(fn.open + 1, fn.close)

    sites.sort(key=lambda s: (s.offset, KINDS.index(s.kind)))
    seen = {}
    for s in sites:
        key = (s.function, s.change)
        seen[key] = seen.get(key, 0) + 1
        s.occurrence = seen[key]
    return sites


def read_source(path):
    with open(path, "rb") as f:
        return f.read().decode("latin-1")


# --------------------------------------------------------------------------
# Selection of sites

def parse_line_ranges(args):
    """{file: [(from, to), ...]} from FILE:FROM-TO (or FILE:LINE) texts."""
    ranges = {}
    for arg in args:
        m = re.fullmatch(r"(.+):(\d+)(?:-(\d+))?", arg)
        if not m:
            raise UsageError("--lines wants FILE:FROM-TO, not %r" % arg)
        first = int(m.group(2))
        last = int(m.group(3) or first)
        if last < first:
            raise UsageError("--lines %s: the range is empty" % arg)
        ranges.setdefault(os.path.normpath(m.group(1)), []).append((first, last))
    return ranges


def parse_diff_lines(diff):
    """Lines of the new side that a `git diff -U0` changed or added."""
    lines = set()
    for m in re.finditer(r"^@@ -\d+(?:,\d+)? \+(\d+)(?:,(\d+))? @@", diff, re.M):
        start, count = int(m.group(1)), int(m.group(2) or 1)
        lines.update(range(start, start + count))
    return lines


def changed_lines(repo, rev, path):
    """Lines of path changed since rev in the working tree; every line of an untracked file."""
    tracked = subprocess.run(["git", "-C", repo, "ls-files", "--error-unmatch", "--", path],
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0
    if not tracked:
        with open(os.path.join(repo, path), "rb") as f:
            return set(range(1, f.read().count(b"\n") + 2))
    result = subprocess.run(["git", "-C", repo, "diff", "-U0", "--no-color", rev, "--", path],
                            capture_output=True, text=True, errors="replace")
    if result.returncode != 0:
        raise UsageError("git diff %s failed: %s" % (rev, result.stderr.strip()))
    return parse_diff_lines(result.stdout)


def select_sites(sites, kinds=None, line_ranges=None, changed=None):
    """Sites of the given kinds on the given lines; changed is {file: set of lines}."""
    out = []
    for s in sites:
        if kinds and s.kind not in kinds:
            continue
        if line_ranges is not None and not any(a <= s.line <= b for a, b in line_ranges.get(s.file, ())):
            continue
        if changed is not None and s.line not in changed.get(s.file, ()):
            continue
        out.append(s)
    return out


# --------------------------------------------------------------------------
# Equivalent mutants

EQUIVALENTS_HEADER = """\
# Mutants that cannot change behaviour, so that scripts/mutants.py reports them
# as "equivalent" instead of "survived". One per line:
#
#   FILE | FUNCTION | ORIGINAL → REPLACEMENT | reason
#
# FILE is relative to the repository root; FUNCTION and the change are written
# as scripts/mutants.py --list prints them (white space runs count as one
# space). Entries are found by file, function and change, not by line number,
# so they survive edits elsewhere. When a function has the same change at
# several sites, FUNCTION#N names the N-th of them (1-based, in source order);
# without #N the entry covers all of them. The reason must not contain " | ".
# An entry whose mutant a test catches is reported as stale.
#
# Example:
#   src/core/plug/sensors/core/sensors/node/LKS70SensorNode.cpp | secondsToMilliseconds | 18446744073709551616.0 → 18446744073709551617.0 | both texts are the same double, 2^64
"""


@dataclass
class EquivalentEntry:
    file: str
    function: str
    occurrence: object  # int or None
    change: str
    reason: str
    line: int
    matched: list = field(default_factory=list)


def load_equivalents(path):
    entries = []
    if not os.path.exists(path):
        return entries
    with open(path, encoding="utf-8") as f:
        for number, raw in enumerate(f, 1):
            line = raw.strip()
            if not line or line.startswith("#"):
                continue
            fields = line.split(" | ")
            if len(fields) < 4 or (" " + ARROW + " ") not in " | ".join(fields[2:-1]) + " ":
                raise UsageError("%s:%d: expected FILE | FUNCTION | ORIGINAL %s REPLACEMENT | reason"
                                 % (path, number, ARROW))
            function = fields[1].strip()
            occurrence = None
            m = re.fullmatch(r"(.*?)\s*#(\d+)", function)
            if m:
                function, occurrence = m.group(1), int(m.group(2))
            change = normalise(" | ".join(fields[2:-1]))
            entries.append(EquivalentEntry(os.path.normpath(fields[0].strip()), function, occurrence, change,
                                           fields[-1].strip(), number))
    return entries


def mark_equivalents(sites, entries):
    for s in sites:
        for e in entries:
            if (e.file == s.file and e.function == s.function and e.change == s.change and
                    (e.occurrence is None or e.occurrence == s.occurrence)):
                s.equivalent = e
                e.matched.append(s)
                break


# --------------------------------------------------------------------------
# Scratch tree

def _same_content(a, b):
    try:
        if os.path.getsize(a) != os.path.getsize(b):
            return False
        with open(a, "rb") as fa, open(b, "rb") as fb:
            while True:
                ca, cb = fa.read(1 << 16), fb.read(1 << 16)
                if ca != cb:
                    return False
                if not ca:
                    return True
    except OSError:
        return False


def _remove(path):
    if os.path.isdir(path) and not os.path.islink(path):
        shutil.rmtree(path)
    elif os.path.lexists(path):
        os.remove(path)


def sync_tree(source, dest, skip=()):
    """Makes dest a copy of the working tree at source (without its build/ and .git),
    copying only files whose content differs. Returns (copied, removed).

    Copies get the current time as mtime: a file put back with its old time
    would look older than an object built from a mutant of it."""
    source = os.path.realpath(source)
    skip = {os.path.realpath(s) for s in skip}
    os.makedirs(dest, exist_ok=True)
    wanted = set()
    copied = removed = 0
    for dirpath, dirnames, filenames in os.walk(source):
        rel = os.path.relpath(dirpath, source)
        rel = "" if rel == "." else rel
        keep = []
        for d in dirnames:
            full = os.path.join(dirpath, d)
            if d == ".git" or (not rel and d == "build") or os.path.realpath(full) in skip:
                continue
            if os.path.islink(full):
                filenames.append(d)
            else:
                keep.append(d)
                wanted.add(os.path.join(rel, d))
                target = os.path.join(dest, rel, d)
                if not os.path.isdir(target) or os.path.islink(target):
                    _remove(target)
                    os.makedirs(target)
        dirnames[:] = keep
        for name in filenames:
            if name == ".git":
                continue
            full = os.path.join(dirpath, name)
            relname = os.path.join(rel, name)
            target = os.path.join(dest, relname)
            wanted.add(relname)
            if os.path.islink(full):
                link = os.readlink(full)
                if not (os.path.islink(target) and os.readlink(target) == link):
                    _remove(target)
                    os.symlink(link, target)
                    copied += 1
                continue
            if os.path.isdir(target) and not os.path.islink(target):
                shutil.rmtree(target)
            elif os.path.islink(target):
                os.remove(target)
            if not os.path.exists(target) or not _same_content(full, target):
                shutil.copyfile(full, target)
                copied += 1
            if (os.stat(full).st_mode & 0o777) != (os.stat(target).st_mode & 0o777):
                shutil.copymode(full, target)
    for dirpath, dirnames, filenames in os.walk(dest, topdown=False):
        rel = os.path.relpath(dirpath, dest)
        rel = "" if rel == "." else rel
        for name in filenames + dirnames:
            relname = os.path.join(rel, name)
            if relname not in wanted:
                _remove(os.path.join(dirpath, name))
                removed += 1
    return copied, removed


def default_work_dir(repo):
    digest = hashlib.sha1(os.path.realpath(repo).encode()).hexdigest()[:10]
    return os.path.join(os.environ.get("TMPDIR") or "/tmp", "sph-mutants-" + digest)


# --------------------------------------------------------------------------
# Processes

_children = set()


class Interrupted(BaseException):
    pass


def _on_sigterm(signum, frame):
    raise Interrupted()


@contextlib.contextmanager
def signals_blocked():
    """Keeps Ctrl-C and SIGTERM out while a source file is being written."""
    mask = {signal.SIGINT, signal.SIGTERM}
    old = signal.pthread_sigmask(signal.SIG_BLOCK, mask)
    try:
        yield
    finally:
        signal.pthread_sigmask(signal.SIG_SETMASK, old)


def _kill_group(proc):
    try:
        os.killpg(proc.pid, signal.SIGKILL)
    except (ProcessLookupError, PermissionError):
        pass


def run(cmd, cwd=None, env=None, limit=None):
    """Runs cmd in a process group of its own. Returns (exit code or None on timeout,
    output, seconds)."""
    start = time.monotonic()
    proc = subprocess.Popen(cmd, cwd=cwd, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, start_new_session=True)
    _children.add(proc)
    try:
        try:
            out, _ = proc.communicate(timeout=limit)
            code = proc.returncode
        except subprocess.TimeoutExpired:
            _kill_group(proc)
            try:
                out, _ = proc.communicate(timeout=10)
            except subprocess.TimeoutExpired:
                out = b""
            code = None
    finally:
        if proc.poll() is None:
            _kill_group(proc)
            proc.wait()
        _children.discard(proc)
    return code, out.decode("utf-8", "replace"), time.monotonic() - start


def kill_children():
    for proc in list(_children):
        _kill_group(proc)


def tail(text, lines=30):
    return "\n".join(text.rstrip("\n").split("\n")[-lines:])


# --------------------------------------------------------------------------
# The build: targets from the CMake File API, tests from ctest

@dataclass
class Target:
    id: str
    name: str
    type: str
    compiled: set
    listed: set
    dependencies: list
    artifacts: list


def read_codemodel(build_dir):
    reply = os.path.join(build_dir, ".cmake", "api", "v1", "reply")
    indexes = sorted(f for f in os.listdir(reply) if f.startswith("index-") and f.endswith(".json")) \
        if os.path.isdir(reply) else []
    if not indexes:
        raise RuntimeError("no CMake File API reply in %s" % reply)
    with open(os.path.join(reply, indexes[-1])) as f:
        index = json.load(f)
    with open(os.path.join(reply, index["reply"]["codemodel-v2"]["jsonFile"])) as f:
        model = json.load(f)
    top_build = model["paths"]["build"]
    targets = {}
    for entry in model["configurations"][0]["targets"]:
        with open(os.path.join(reply, entry["jsonFile"])) as f:
            t = json.load(f)
        compiled, listed = set(), set()
        for s in t.get("sources", []):
            path = os.path.normpath(s["path"])
            listed.add(path)
            if "compileGroupIndex" in s:
                compiled.add(path)
        artifacts = [os.path.realpath(a["path"] if os.path.isabs(a["path"]) else os.path.join(top_build, a["path"]))
                     for a in t.get("artifacts", [])]
        targets[t["id"]] = Target(t["id"], t["name"], t["type"], compiled, listed,
                                  [d["id"] for d in t.get("dependencies", [])], artifacts)
    return targets


def covering_targets(targets, path):
    """Targets that compile path and every target that depends on one of them."""
    direct = {i for i, t in targets.items() if path in t.compiled} or \
        {i for i, t in targets.items() if path in t.listed}
    users = {}
    for i, t in targets.items():
        for d in t.dependencies:
            users.setdefault(d, set()).add(i)
    covering, todo = set(direct), list(direct)
    while todo:
        for user in users.get(todo.pop(), ()):
            if user not in covering:
                covering.add(user)
                todo.append(user)
    return covering


@dataclass
class Group:
    name: str
    kind: str  # gtest: the program run directly; ctest: through ctest -R
    tests: list
    targets: list
    command: list
    cwd: str = None
    env: dict = None
    baseline: float = 0.0
    limit: float = 0.0


def _test_env(props):
    env = {k: v for k, v in os.environ.items()
           if k not in ("GTEST_FILTER", "GTEST_TOTAL_SHARDS", "GTEST_SHARD_INDEX", "GTEST_REPEAT",
                        "GTEST_OUTPUT", "GTEST_BRIEF")}
    for item in _as_list(props.get("ENVIRONMENT")):
        name, _, value = item.partition("=")
        env[name] = value
    for item in _as_list(props.get("ENVIRONMENT_MODIFICATION")):
        name, _, rest = item.partition("=")
        op, _, value = rest.partition(":")
        old = env.get(name, "")
        if op == "reset" or op == "unset":
            env.pop(name, None)
        elif op == "set":
            env[name] = value
        elif op == "string_append":
            env[name] = old + value
        elif op == "string_prepend":
            env[name] = value + old
        elif op in ("path_list_append", "cmake_list_append"):
            sep = ":" if op.startswith("path") else ";"
            env[name] = old + sep + value if old else value
        elif op in ("path_list_prepend", "cmake_list_prepend"):
            sep = ":" if op.startswith("path") else ";"
            env[name] = value + sep + old if old else value
    return env


def _as_list(value):
    if value is None:
        return []
    return value if isinstance(value, list) else [value]


def make_groups(ctest_info, targets, covering, build_dir):
    """The covered ctest tests, one group per googletest program (and way of running
    it) and one per set of programs for the other tests."""
    by_artifact = {}
    for i, t in targets.items():
        for a in t.artifacts:
            by_artifact[a] = i

    def referenced(arg):
        found = []
        for candidate in (arg, arg.partition("=")[2]):
            if "/" in candidate:
                i = by_artifact.get(os.path.realpath(candidate))
                if i:
                    found.append(i)
        return found

    gtest, other = {}, {}
    program_cases = {}  # every enabled googletest entry per program
    for test in ctest_info.get("tests", []):
        cmd = test.get("command")
        if not cmd:
            continue
        props = {p["name"]: p["value"] for p in test.get("properties", [])}
        filters = [a for a in cmd[1:] if a.startswith("--gtest_filter=")]
        is_gtest = bool(referenced(cmd[0])) and len(filters) == 1 and not any(
            p in props for p in ("WILL_FAIL", "PASS_REGULAR_EXPRESSION", "FAIL_REGULAR_EXPRESSION"))
        if is_gtest and "DISABLED_" not in filters[0]:
            program_cases.setdefault(cmd[0], set()).add(test["name"])
        if props.get("DISABLED") in (True, "ON", "TRUE", "1"):
            continue
        refs = [i for arg in cmd for i in referenced(arg)]
        covered = [i for i in refs if i in covering]
        if not covered:
            continue
        if is_gtest:
            extra = tuple(a for a in cmd[1:] if a not in filters and a != "--gtest_also_run_disabled_tests")
            env = _test_env(props)
            cwd = props.get("WORKING_DIRECTORY") or os.path.dirname(cmd[0])
            key = (cmd[0], cwd, extra, tuple(sorted(env.items())))
            entry = gtest.setdefault(key, {"cases": [], "names": [], "env": env, "target": referenced(cmd[0])[0]})
            entry["cases"].append(filters[0][len("--gtest_filter="):])
            entry["names"].append(test["name"])
        else:
            key = tuple(sorted({targets[i].name for i in covered}))
            entry = other.setdefault(key, {"names": [], "targets": set()})
            entry["names"].append(test["name"])
            entry["targets"].update(targets[i].name for i in refs if targets[i].type == "EXECUTABLE")

    groups = []
    names_used = {}
    for (program, cwd, extra, _), entry in gtest.items():
        command = [program] + list(extra)
        if set(entry["names"]) != program_cases.get(program, set()):
            command.append("--gtest_filter=" + ":".join(entry["cases"]))
        name = targets[entry["target"]].name
        names_used[name] = names_used.get(name, 0) + 1
        if names_used[name] > 1:
            name += "#%d" % names_used[name]
        groups.append(Group(name, "gtest", entry["names"], [targets[entry["target"]].name], command, cwd,
                            entry["env"]))
    for key, entry in other.items():
        regex = "^(" + "|".join(re.escape(n) for n in entry["names"]) + ")$"
        command = ["ctest", "--test-dir", build_dir, "--no-tests=error", "--output-on-failure", "-R", regex]
        groups.append(Group("ctest:" + "+".join(key), "ctest", entry["names"], sorted(entry["targets"]), command,
                            env=_test_env({})))
    return groups


class Build:
    def __init__(self, work, jobs=None):
        self.work = work
        self.src = os.path.join(work, "src")
        self.dir = os.path.join(work, "build")
        self.jobs = jobs or os.cpu_count() or 2

    def configure(self, log):
        query = os.path.join(self.dir, ".cmake", "api", "v1", "query")
        os.makedirs(query, exist_ok=True)
        open(os.path.join(query, "codemodel-v2"), "a").close()
        if os.path.exists(os.path.join(self.dir, "CMakeCache.txt")) and \
                os.path.isdir(os.path.join(self.dir, ".cmake", "api", "v1", "reply")):
            return True  # configured before; the build re-runs cmake when a CMakeLists.txt changed
        generator = ["-G", "Ninja"] if shutil.which("ninja") else ["-G", "Unix Makefiles"]
        log("configuring %s (%s)" % (self.dir, generator[1]))
        code, out, _ = run(["cmake"] + generator + ["-S", self.src, "-B", self.dir, "-DCMAKE_BUILD_TYPE=Debug",
                                                    "-DSPH_WARNINGS_AS_ERRORS=OFF"])
        if code != 0:
            log(tail(out))
        return code == 0

    def build(self, target_names):
        return run(["cmake", "--build", self.dir, "--target"] + list(target_names) + ["-j", str(self.jobs)])


def accepts_brief(group):
    """Whether the program takes googletest's --gtest_brief=1 (our runners refuse what they do not know)."""
    code, _, _ = run([group.command[0], "--gtest_brief=1", "--gtest_list_tests"], cwd=group.cwd, env=group.env,
                     limit=30)
    return code == 0


# --------------------------------------------------------------------------
# The run

@dataclass
class Result:
    site: Site
    outcome: str  # caught, timeout, survived, not compiled
    seconds: float
    group: str = None

    @property
    def stale(self):
        return self.site.equivalent is not None and self.outcome in ("caught", "timeout")

    def as_json(self):
        s = self.site
        return {"file": s.file, "line": s.line, "column": s.column, "offset": s.offset, "kind": s.kind,
                "function": s.function, "original": readable(s.original),
                "replacement": readable(s.replacement),
                "description": s.change, "outcome": self.outcome, "seconds": round(self.seconds, 2),
                "caught_by": self.group, "equivalent": s.equivalent is not None,
                "equivalent_entry": s.equivalent.line if s.equivalent else None, "stale": self.stale}


def apply_mutant(data, site):
    """The file's bytes with the site's change applied."""
    original = site.original.encode("latin-1")
    if data[site.offset:site.offset + len(original)] != original:
        raise RuntimeError("%s: the scratch copy differs from the checkout" % site.location)
    return data[:site.offset] + site.replacement.encode("latin-1") + data[site.offset + len(original):]


def write_file(path, data):
    with open(path, "wb") as f:
        f.write(data)


def run_mutant(site, build, groups, log_build_failure=None):
    path = os.path.join(build.src, site.file)
    with open(path, "rb") as f:
        original = f.read()
    mutated = apply_mutant(original, site)
    start = time.monotonic()
    try:
        with signals_blocked():
            write_file(path, mutated)
        for n, group in enumerate(groups):
            code, out, _ = build.build(group.targets)
            if code != 0:
                if n > 0 and log_build_failure:
                    log_build_failure(group, out)
                return Result(site, "not compiled", time.monotonic() - start)
            code, _, _ = run(group.command, cwd=group.cwd, env=group.env, limit=group.limit)
            if code is None:
                return Result(site, "timeout", time.monotonic() - start, group.name)
            if code != 0:
                return Result(site, "caught", time.monotonic() - start, group.name)
        return Result(site, "survived", time.monotonic() - start)
    finally:
        with signals_blocked():
            write_file(path, original)


def format_duration(seconds):
    seconds = int(round(seconds))
    if seconds >= 3600:
        return "%dh%02dm" % (seconds // 3600, seconds % 3600 // 60)
    return "%dm%02ds" % (seconds // 60, seconds % 60)


def summary_rows(results, files):
    rows = []
    for name in files + ["total"]:
        rs = [r for r in results if name == "total" or r.site.file == name]
        if not rs:
            continue
        equivalent = [r for r in rs if r.site.equivalent is not None and r.outcome != "not compiled"]
        plain = [r for r in rs if r.site.equivalent is None]
        count = lambda o: sum(1 for r in plain if r.outcome == o)  # noqa: E731
        compiled = sum(1 for r in rs if r.outcome != "not compiled")
        caught, timeout = count("caught"), count("timeout")
        denominator = compiled - len(equivalent)
        caught_times = [r.seconds for r in plain if r.outcome == "caught"]
        rows.append([name, len(rs), compiled, caught, timeout, count("survived"), len(equivalent),
                     sum(1 for r in rs if r.outcome == "not compiled"),
                     "%.0f%%" % (100.0 * (caught + timeout) / denominator) if denominator else "n/a",
                     "%.1f" % (sum(r.seconds for r in rs) / len(rs)),
                     "%.1f" % (sum(caught_times) / len(caught_times)) if caught_times else "-"])
    return rows


def print_table(header, rows, out=sys.stdout):
    widths = [max(len(str(x)) for x in col) for col in zip(header, *rows)]
    for row in [header] + rows:
        cells = [str(c).ljust(w) if n == 0 else str(c).rjust(w) for n, (c, w) in enumerate(zip(row, widths))]
        print("  ".join(cells), file=out)


def write_json(path, data):
    os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
    tmp = path + ".tmp"
    with open(tmp, "w") as f:
        json.dump(data, f, indent=1)
    os.replace(tmp, path)


def parse_args(argv):
    parser = argparse.ArgumentParser(prog="scripts/mutants.py", usage=argparse.SUPPRESS, description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("files", nargs="*", metavar="FILE")
    parser.add_argument("--list", action="store_true")
    parser.add_argument("--kinds")
    parser.add_argument("--lines", action="append", default=[])
    parser.add_argument("--changed", metavar="REV")
    parser.add_argument("--sample", type=int)
    parser.add_argument("--seed", type=int)
    parser.add_argument("--work")
    parser.add_argument("--json")
    parser.add_argument("--equivalents")
    parser.add_argument("--fail-on-survivor", action="store_true")
    parser.add_argument("--expect-caught", action="store_true")
    parser.add_argument("--only", metavar="PATH")
    parser.add_argument("--programs")
    return parser.parse_args(argv)


def main(argv=None):
    try:
        args = parse_args(argv)
    except SystemExit as e:
        return 2 if e.code else 0
    signal.signal(signal.SIGTERM, _on_sigterm)
    try:
        return _main(args)
    except UsageError as e:
        print("mutants: %s" % e, file=sys.stderr)
        return 2
    except (KeyboardInterrupt, Interrupted) as e:
        kill_children()
        print("\nmutants: interrupted; the scratch tree is restored", file=sys.stderr)
        return 143 if isinstance(e, Interrupted) else 130


def repo_path(repo, path):
    """path relative to the repository root; relative paths may also be from the current folder."""
    for candidate in (os.path.join(repo, path), os.path.abspath(path)):
        rel = os.path.relpath(os.path.realpath(candidate), repo)
        if os.path.isfile(candidate) and not rel.startswith(".."):
            return os.path.normpath(rel)
    raise UsageError("no such file in the repository: %s" % path)


def _main(args):
    repo = os.path.dirname(os.path.dirname(os.path.realpath(__file__)))
    line_ranges = parse_line_ranges(args.lines) if args.lines else None
    files = []
    for f in args.files or (sorted(line_ranges) if line_ranges else []):
        rel = repo_path(repo, f)
        if rel not in files:
            files.append(rel)
    if line_ranges:
        line_ranges = {repo_path(repo, f): r for f, r in line_ranges.items()}
    if not files:
        raise UsageError("no FILE given (see --help)")
    if line_ranges:
        stray = sorted(set(line_ranges) - set(files))
        if stray:
            raise UsageError("--lines names a file that is not among FILE: %s" % ", ".join(stray))
    kinds = None
    if args.kinds:
        kinds = [k.strip() for k in args.kinds.split(",") if k.strip()]
        unknown = [k for k in kinds if k not in KINDS]
        if unknown:
            raise UsageError("unknown kind %s (kinds: %s)" % (", ".join(unknown), ", ".join(KINDS)))
    if args.sample is not None and args.sample < 1:
        raise UsageError("--sample wants a positive number")
    equivalents_path = args.equivalents or os.path.join(repo, "scripts", "mutants_equivalent.txt")
    entries = load_equivalents(equivalents_path)

    all_sites = []
    for f in files:
        all_sites += find_sites(read_source(os.path.join(repo, f)), f)
    mark_equivalents(all_sites, entries)
    changed = {f: changed_lines(repo, args.changed, f) for f in files} if args.changed else None
    sites = select_sites(all_sites, kinds, line_ranges, changed)
    if args.only:
        wanted = load_equivalents(args.only)
        probe = [Site(s.file, s.line, s.column, s.offset, s.kind, s.function, s.original, s.replacement,
                      s.occurrence) for s in sites]
        mark_equivalents(probe, wanted)
        for e in wanted:
            if not e.matched:
                raise UsageError("%s:%d: matches no selected site" % (args.only, e.line))
        sites = [s for s, p in zip(sites, probe) if p.equivalent is not None]
    seed = args.seed
    if args.sample is not None and args.sample < len(sites):
        if seed is None:
            seed = random.SystemRandom().randrange(1 << 30)
        chosen = set(id(s) for s in random.Random(seed).sample(sites, args.sample))
        sites = [s for s in sites if id(s) in chosen]

    for e in entries:
        if e.file in files and not e.matched:
            print("mutants: %s:%d: equivalent entry matches no site" % (equivalents_path, e.line), file=sys.stderr)

    if args.list:
        for s in sites:
            mark = "  [equivalent]" if s.equivalent else ""
            print("%s: %s in %s%s" % (s.location, s.describe(), s.function, mark))
        rows = [[f] + [sum(1 for s in sites if s.file == f and s.kind == k) for k in KINDS] +
                [sum(1 for s in sites if s.file == f)] for f in files]
        if len(files) > 1:
            rows.append(["total"] + [sum(r[n] for r in rows) for n in range(1, len(KINDS) + 2)])
        print_table(["file"] + list(KINDS) + ["sites"], rows, out=sys.stderr)
        return 0

    def log(message):
        print(message, flush=True)

    if not sites:
        log("mutants: no sites selected")
        return 0
    if seed is not None:
        log("sample of %d sites, seed %d" % (len(sites), seed))

    work = os.path.abspath(args.work or default_work_dir(repo))
    os.makedirs(work, exist_ok=True)
    # Two runs in one scratch tree would build each other's mutants.
    lock = open(os.path.join(work, "lock"), "w")
    try:
        fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except BlockingIOError:
        raise UsageError("another run is using %s" % work)
    build = Build(work)
    json_path = args.json or os.path.join(work, "mutants.json")
    copied, removed = sync_tree(repo, build.src, skip=[work])
    log("scratch tree %s: %d files copied, %d removed" % (build.src, copied, removed))
    if not build.configure(log):
        log("mutants: configuring the scratch build failed")
        return 2

    # Which programs cover the files: from the build's own target graph. The
    # build re-runs cmake when a CMakeLists.txt changed, so read it again after.
    built = None
    while True:
        targets = read_codemodel(build.dir)
        covering = set()
        for f in files:
            found = covering_targets(targets, f)
            if not found:
                raise UsageError("no target of the build compiles %s" % f)
            covering |= found
        if args.programs:
            wanted = {p.strip() for p in args.programs.split(",") if p.strip()}
            unknown = wanted - {targets[i].name for i in covering}
            if unknown:
                raise UsageError("--programs names what does not cover the files: %s" % ", ".join(sorted(unknown)))
            covering = {i for i in covering if targets[i].type != "EXECUTABLE" or targets[i].name in wanted}
        programs = sorted(targets[i].name for i in covering if targets[i].type == "EXECUTABLE")
        if programs == built:
            break
        log("building the %d programs that cover the files: %s" % (len(programs), " ".join(programs)))
        code, out, seconds = build.build(programs)
        if code != 0:
            log(tail(out))
            log("mutants: the unmutated tree does not build")
            return 2
        log("built in %.0f s" % seconds)
        built = programs

    # Tests discovered at test time are listed only now that their programs exist.
    listing = subprocess.run(["ctest", "--test-dir", build.dir, "--show-only=json-v1"], capture_output=True,
                             text=True, errors="replace")
    if listing.returncode != 0:
        log(tail(listing.stdout + listing.stderr))
        log("mutants: ctest could not list the tests")
        return 2
    groups = make_groups(json.loads(listing.stdout), targets, covering, build.dir)
    if not groups:
        log("mutants: no test covers %s" % ", ".join(files))
        return 2

    # Baseline: every group passes on the unmutated tree, and its time sets its limit.
    for group in groups:
        if group.kind == "gtest" and accepts_brief(group):
            group.command.append("--gtest_brief=1")
        code, out, _ = build.build(group.targets)
        if code != 0:
            log(tail(out))
            log("mutants: building %s failed on the unmutated tree" % group.name)
            return 2
        code, out, group.baseline = run(group.command, cwd=group.cwd, env=group.env, limit=900)
        if code != 0:
            log(tail(out))
            log("mutants: %s fails on the unmutated tree (%s); the score would mean nothing"
                % (group.name, "timeout" if code is None else "exit %d" % code))
            return 2
        group.limit = max(10.0, 3 * group.baseline + 5)
    groups.sort(key=lambda g: g.baseline)
    log("baseline (fastest first):")
    for g in groups:
        log("  %-34s %7.2f s  limit %4.0f s  %3d tests" % (g.name, g.baseline, g.limit, len(g.tests)))

    results = []
    started = time.monotonic()
    baseline = [{"group": g.name, "kind": g.kind, "seconds": round(g.baseline, 2), "limit": round(g.limit, 1),
                 "targets": g.targets, "tests": g.tests, "command": g.command} for g in groups]

    def save(finished):
        write_json(json_path, {"files": files, "work": work, "seed": seed, "finished": finished,
                               "baseline": baseline, "mutants": [r.as_json() for r in results]})

    def build_failure(group, out):
        log("  (the mutant built for the first group but not for %s)\n%s" % (group.name, tail(out, 10)))

    width = len(str(len(sites)))
    try:
        for n, site in enumerate(sites, 1):
            done = time.monotonic() - started
            eta = format_duration(done / (n - 1) * (len(sites) - n + 1)) if n > 1 else "  ?   "
            result = run_mutant(site, build, groups, build_failure)
            results.append(result)
            status = result.outcome
            if site.equivalent is not None and status != "not compiled":
                status = "equivalent"
            note = " by %s" % result.group if result.group else ""
            if result.stale:
                note += " (listed as equivalent: stale entry)"
            log("[%*d/%d  ETA %s] %-12s %s: %s (%s) %.1f s%s" % (
                width, n, len(sites), eta, status, site.location, site.describe(80), site.function,
                result.seconds, note))
            save(False)
    finally:
        save(len(results) == len(sites))

    log("")
    header = ["file", "sites", "compiled", "caught", "timed out", "survived", "equivalent", "not compiled",
              "score", "s/mutant", "s/caught"]
    print_table(header, summary_rows(results, files))
    log("total time %s; results in %s" % (format_duration(time.monotonic() - started), json_path))
    survivors = [r for r in results if r.outcome == "survived" and r.site.equivalent is None]
    # The survivors as a selection for --only, to run them again after a change to the tests.
    survivors_path = os.path.splitext(json_path)[0] + ".survivors.txt"
    with open(survivors_path, "w", encoding="utf-8") as f:
        for r in survivors:
            f.write("%s | %s#%d | %s | survived at line %d\n" % (r.site.file, r.site.function, r.site.occurrence,
                                                                 r.site.change, r.site.line))
    if survivors:
        log("")
        for r in survivors:
            log("%s: survived: %s in %s" % (r.site.location, r.site.describe(), r.site.function))
        log("(again with --only %s)" % survivors_path)
    stale = [r for r in results if r.stale]
    for r in stale:
        log("%s:%d: stale equivalent entry: %s %s (%s) by %s" % (
            equivalents_path, r.site.equivalent.line, r.site.location, r.site.describe(), r.outcome, r.group))
    if args.fail_on_survivor and (survivors or stale):
        return 1
    if args.expect_caught:
        missed = [r for r in results if r.outcome not in ("caught", "timeout")]
        for r in missed:
            log("%s: %s, expected caught: %s in %s" % (r.site.location, r.outcome, r.site.describe(), r.site.function))
        if missed or len(results) != len(sites):
            return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
