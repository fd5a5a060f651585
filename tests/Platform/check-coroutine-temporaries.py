#!/usr/bin/env python3
"""Refuses the statement shape g++ 12 miscompiles in coroutines.

g++ 12 destroys twice a temporary made by brace initialisation, or a closure that copies what it
captures, when the statement that makes it also awaits:
    Agg a{sp, co_await x};            co_return Agg{s, co_await x};
    co_await offload(pool, [p] { ... });
Each such statement is told as file:line. The sound form names the value in a statement of its
own and moves it into the awaiting one.

    check-coroutine-temporaries.py PATH...      files or folders; exit 1 when a statement is told
    check-coroutine-temporaries.py --self-test FILE
        the statements told must be exactly those whose first line ends in "// refused"
"""
import os
import re
import sys

SUFFIXES = ('.cpp', '.h', '.hpp', '.cc')
AWAITS = {'co_await', 'co_yield'}
# Words after which a '{' opens a block, not a value.
BLOCK_WORDS = {'else', 'do', 'try', 'mutable', 'noexcept', 'const', 'override', 'final', 'constexpr',
               'consteval', 'volatile', '&', '&&'}
# A statement that declares one of these opens a block with its brace.
BLOCK_DECLARATIONS = {'namespace', 'struct', 'class', 'union', 'enum', 'extern', 'concept', 'requires'}
TOKEN = re.compile(r'R"(?P<d>[^(\s]*)\(.*?\)(?P=d)"|"(?:\\.|[^"\\\n])*"|\'(?:\\.|[^\'\\\n])*\''
                   r'|//[^\n]*|/\*.*?\*/|[A-Za-z_]\w*|\d[\w.\']*|->|::|&&|\S', re.S)


def tokens(source):
    """(text, line) of the code's tokens: comments and preprocessor lines dropped, each literal one
    token."""
    source = re.sub(r'(?m)^[ \t]*#.*?(?<!\\)$', lambda m: ' ' * len(m.group(0)), source)
    out = []
    for m in TOKEN.finditer(source):
        text = m.group(0)
        if text.startswith('//') or text.startswith('/*'):
            continue
        out.append((text, source.count('\n', 0, m.start()) + 1))
    return out


def is_identifier(text):
    return re.fullmatch(r'[A-Za-z_]\w*', text) is not None


def opens_block(toks, i, statement_start):
    """Whether the '{' at toks[i] opens a block (body, compound statement) rather than a value."""
    prev = toks[i - 1][0] if i > 0 else ';'
    if prev in (')', ';', '{', '}', ']', ':') or prev in BLOCK_WORDS:
        return True
    words = [t for t, _ in toks[statement_start:i]]
    if any(w in BLOCK_DECLARATIONS for w in words[:3]) or (words[:1] == ['template'] and any(w in BLOCK_DECLARATIONS for w in words)):
        return True
    # A trailing return type: '-> Type {' after a parameter list closes at this depth.
    depth = angles = 0
    for j in range(i - 1, statement_start - 1, -1):
        t = toks[j][0]
        if t in (')', ']', '}'):
            depth += 1
        elif t in ('(', '[', '{'):
            if depth == 0:
                return False
            depth -= 1
        elif t == '>':
            angles += 1
        elif t == '<':
            angles -= 1
        elif depth == 0 and t == '->':
            return True
        elif depth == 0 and (t in (';', '=', 'return', 'co_return', 'co_await', 'co_yield') or (t == ',' and angles <= 0)):
            return False
    return False


NUMBER_TYPES = r'(?:bool|char|short|int|long|unsigned|float|double|size_t|ptrdiff_t|u?int(?:8|16|32|64)_t)'


def trivially_destroyed(toks, start, end):
    """Whether the braced value toks[start..end] ('{' to '}') is destroyed by no code: empty, or
    numbers only for a type that is not a template's (a std::vector<int>{1, 2} owns memory). A
    value that awaits inside its braces is never (g++ 12 destroys what was made before the await)."""
    inside = [t for t, _ in toks[start + 1:end]]
    if any(t in AWAITS for t in inside):
        return False
    if not inside:
        return True
    before = toks[start - 1][0] if start > 0 else ''
    numbers = all(re.fullmatch(r"[\d.']+[a-zA-Z]*|,|-|\+|true|false|nullptr", t) for t in inside)
    return numbers and before != '>'


def toks_offset(source, line):
    """The offset of the start of `line` (1-based) in `source`."""
    offset = 0
    for _ in range(line - 1):
        offset = source.index('\n', offset) + 1
    return offset


def copies_captures(capture, before):
    """Whether a lambda's capture list (tokens between '[' and ']') copies something with a
    destructor: a name copied counts unless `before` (the file up to the lambda) declares it a
    number."""
    items, depth, item = [], 0, []
    for t in capture:
        if t in '([{':
            depth += 1
        elif t in ')]}':
            depth -= 1
        if t == ',' and depth == 0:
            items.append(item)
            item = []
        else:
            item.append(t)
    if item:
        items.append(item)
    # By reference ('&', '&name') or the pointer 'this' copies nothing with a destructor; '=', a
    # name, 'name = init' and '*this' copy.
    for item in items:
        if not item or item[0] == '&' or item == ['this']:
            continue
        if len(item) == 1 and is_identifier(item[0]) and re.search(
                NUMBER_TYPES + r'\s+(?:const\s+)?' + re.escape(item[0]) + r'\b', before):
            continue
        return True
    return False


def opening(toks, close, start, opener, closer):
    """Where the bracket closed at toks[close] opens, at `start` or later; below `start` if not there."""
    depth = 0
    for j in range(close, start - 1, -1):
        if toks[j][0] == closer:
            depth += 1
        elif toks[j][0] == opener:
            depth -= 1
            if depth == 0:
                return j
    return start - 1


def lambda_capture_before(toks, brace, statement_start):
    """The capture tokens of the lambda whose body opens at toks[brace], or None."""
    j = brace - 1
    # Back over specifiers, the trailing return type and the parameter list to the ']'.
    while j >= statement_start:
        t = toks[j][0]
        if t == ')':
            j = opening(toks, j, statement_start, '(', ')') - 1  # before the parameter list
            break
        if t == ']':
            break
        if t in (';', '{', '}', '(', ',', '='):
            return None
        j -= 1
    if j < statement_start or toks[j][0] != ']':
        return None
    end = j
    j = opening(toks, j, statement_start, '[', ']')
    if j < statement_start:
        return None
    # '[' after a name or ')' or ']' is a subscript, not a capture list.
    before = toks[j - 1][0] if j > 0 else ';'
    if is_identifier(before) and before not in ('return', 'co_return', 'co_await', 'co_yield') or before in (')', ']'):
        return None
    return [t for t, _ in toks[j + 1:end]]


def refused(source):
    """The first lines of the statements that await and make a braced temporary or a copying closure."""
    toks = tokens(source)
    told = []
    # One frame per open block: where its current statement began, whether it awaits, what it makes.
    frames = [{'start': 0, 'awaits': False, 'makes': False, 'line': None}]
    stack = []  # for each open bracket: its kind ('block', 'value', '(', '[')
    opened = []  # where each open braced value began

    def end_statement():
        f = frames[-1]
        if f['awaits'] and f['makes']:
            told.append(f['line'])

    def fresh(at):
        frames[-1].update(start=at, awaits=False, makes=False, line=None)

    for i, (t, line) in enumerate(toks):
        f = frames[-1]
        if f['line'] is None and t not in (';', '}'):
            f['line'] = line
        if t in AWAITS:
            f['awaits'] = True
        if t == '{':
            if opens_block(toks, i, f['start']):
                capture = lambda_capture_before(toks, i, f['start'])
                if capture is not None and copies_captures(capture, source[:toks_offset(source, toks[i][1])]):
                    f['makes'] = True
                stack.append('block')
                frames.append({'start': i + 1, 'awaits': False, 'makes': False, 'line': None})
            else:
                stack.append('value')
                opened.append(i)
        elif t == '}':
            kind = stack.pop() if stack else 'block'
            if kind == 'value':
                start = opened.pop()
                if not trivially_destroyed(toks, start, i):
                    f['makes'] = True
            elif kind == 'block':
                end_statement()
                frames.pop()
                if not frames:
                    frames.append({'start': i + 1, 'awaits': False, 'makes': False, 'line': None})
                f = frames[-1]
                # A block that ends a statement of its own (an if, a function) ends it here; one
                # inside an expression (a lambda body) leaves the statement going on.
                if not open_expression(stack):
                    nxt = toks[i + 1][0] if i + 1 < len(toks) else ''
                    if nxt not in (')', ',', ';', '(', '.', '->', ']'):
                        end_statement()
                        fresh(i + 1)
        elif t in ('(', '['):
            stack.append(t)
        elif t in (')', ']'):
            if stack and stack[-1] in ('(', '['):
                stack.pop()
        elif t == ';':
            if not open_expression(stack):
                end_statement()
                fresh(i + 1)
    return sorted(set(told))


def open_expression(stack):
    """Whether the innermost open bracket is a parenthesis, subscript or braced value (so a ';' or a
    closing block does not end the statement: a for header, a lambda inside a call)."""
    for kind in reversed(stack):
        if kind == 'block':
            return False
        return True
    return False


def sources(paths):
    for path in paths:
        if os.path.isfile(path):
            yield path
            continue
        for root, dirs, files in os.walk(path):
            dirs[:] = sorted(d for d in dirs if d not in ('build', 'third_party', '.git', 'fixtures') and not d.startswith('build'))
            for name in sorted(files):
                if name.endswith(SUFFIXES):
                    yield os.path.join(root, name)


def main(argv):
    if len(argv) == 3 and argv[1] == '--self-test':
        with open(argv[2], encoding='utf-8') as f:
            source = f.read()
        wanted = [n for n, text in enumerate(source.split('\n'), 1) if text.rstrip().endswith('// refused')]
        found = refused(source)
        if found != wanted or not wanted:
            print(f'{argv[2]}: told lines {found}, marked lines {wanted}')
            return 1
        print(f'{argv[2]}: the {len(wanted)} marked statements are told, and no other')
        return 0
    bad = 0
    for path in sources(argv[1:]):
        with open(path, encoding='utf-8', errors='replace') as f:
            source = f.read()
        if 'co_await' not in source and 'co_yield' not in source:
            continue
        for line in refused(source):
            print(f'{path}:{line}: a braced temporary or a copying closure made in a statement that awaits '
                  '(g++ 12 destroys it twice): name it in a statement of its own and move it in')
            bad += 1
    return 1 if bad else 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
