"""The C++ lexer: tokens, matching brackets, and the function bodies of a file.

Good enough for clang-formatted sources of this project, not a parser: it
tolerates what it does not understand and then finds fewer bodies.
"""

import re
from dataclasses import dataclass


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
    ("function", (name, return type, kind)), ("init", None) or ("data", None)."""
    body = head[_template_prefix_end(tokens, head):]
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
        name = _class_name(tokens, body)
        return "scope", [name] if name else []
    return _classify_function_head(text, tokens, match, body, classes)


def _class_name(tokens, body):
    """The last plain name before the base list, as in struct alignas(8) Name final : Base."""
    name = ""
    for k in body[1:]:
        w = tokens[k].text
        if w == ":":
            break
        if tokens[k].kind == "ident" and w not in ("final", "alignas"):
            name = w
    return name


def _classify_function_head(text, tokens, match, body, classes):
    # The parameter list ends the declarator; an initialiser list may follow
    # after a single colon, a trailing return type after ->.
    colon = next((n for n, k in enumerate(body) if tokens[k].text == ":"), None)
    declarator = body if colon is None else body[:colon]
    arrow = next((n for n, k in enumerate(declarator) if tokens[k].text == "->"), None)
    trailing = [] if arrow is None else declarator[arrow + 1:]
    if arrow is not None:
        declarator = declarator[:arrow]
    candidates = _name_candidates(tokens, match, declarator)
    if not candidates:
        return "data", None
    if colon is not None and (tokens[body[-1]].kind == "ident" or tokens[body[-1]].text == ">"):
        return "init", None  # a member initialiser in braces, e.g. mValue{1}: the body comes later
    name_at, params = candidates[-1]
    first = _qualified_name_start(tokens, declarator, name_at)
    name = _join(text, tokens, match, declarator[first:params], full_groups=True)
    if classes:
        name = "::".join(classes) + "::" + name
    return_type = _return_type(text, tokens, match, declarator[:first])
    if trailing and return_type in ("auto", ""):
        return_type = _join(text, tokens, match, trailing, full_groups=True)
    return "function", (name,) + _return_type_and_kind(name, return_type)


def _name_candidates(tokens, match, declarator):
    """(position of a name, position of its parameter list) for each name followed by
    a group in the declarator; None when an = shows an initialised variable."""
    candidates = []
    k = 0
    while k < len(declarator):
        tok = tokens[declarator[k]]
        if tok.text == "operator" and tok.kind == "ident":
            params = _operator_parameters(tokens, match, declarator, k)
            if params < len(declarator):
                candidates.append((k, params))
            k = params + 1
            continue
        if tok.text == "=" and tok.kind == "op":
            return None
        if (tok.text == "(" and tok.kind == "op" and k > 0 and tokens[declarator[k - 1]].kind == "ident"
                and tokens[declarator[k - 1]].text not in NOT_A_NAME):
            candidates.append((k - 1, k))
        k += 1
    return candidates


def _operator_parameters(tokens, match, declarator, k):
    """Position of the parameter list of the operator named at k: operator() has two groups."""
    m = k + 1
    if (m + 1 < len(declarator) and tokens[declarator[m]].text == "(" and
            match.get(declarator[m]) == declarator[m] + 1 and tokens[declarator[m + 1]].text == "("):
        return m + 1
    while m < len(declarator) and tokens[declarator[m]].text != "(":
        m += 1
    return m


def _qualified_name_start(tokens, declarator, name_at):
    """Where the name at name_at begins, reaching back over A::B::~C and the template
    arguments of a qualifier."""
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
    return first


def _return_type(text, tokens, match, prefix):
    """What precedes the name, without specifiers and attributes."""
    kept = []
    skip_group = False
    for k in prefix:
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
    return _join(text, tokens, match, kept, full_groups=True)


def _return_type_and_kind(name, return_type):
    last = name.split("::")[-1]
    if return_type:
        return return_type, "function"
    if last.startswith("~"):
        return "", "destructor"
    if last.startswith("operator"):
        return last[len("operator"):].strip(), "function"
    return "", "constructor"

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
