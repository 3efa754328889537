"""Mutation sites: the operators, literals, conditions, calls and early returns
in the function bodies of a file, and the change each one makes."""

import bisect
import re
from dataclasses import dataclass
from decimal import Context, Decimal, InvalidOperation, localcontext

from .lexer import find_functions, match_brackets, tokenize

KINDS = ("relational", "logical", "arithmetic", "constant", "boolean", "negate", "delete-call", "early-return")
ARROW = "\u2192"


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
