#!/usr/bin/env python3
"""Writes the three baked fonts (lib/lvgl_addons/fonts/) in LVGL's compiled
font format from the pixel art below.

The 5-pixel glyphs are drawn by hand for a 72 x 16 LED matrix: capitals and
digits 5 rows high, lower case 4, one row of descender. The 7- and 9-pixel
fonts are the same shapes widened and heightened by doubling chosen rows and
columns, so the three sizes read alike.

    tools/assets/bake_fonts.py          (rewrites the three .c files)
"""
import pathlib

# Rows 0-4 stand on the baseline, row 5 is the descender. Each glyph lists
# its rows from the top row it uses; `top` says which row that is. The
# line keeps one empty row below the descender.
GLYPHS = {
    ' ': (0, ['..']),
    '!': (0, ['#', '#', '#', '.', '#']),
    '"': (0, ['#.#', '#.#']),
    '#': (0, ['.#.#.', '#####', '.#.#.', '#####', '.#.#.']),
    '$': (0, ['.##', '##.', '.#.', '.##', '##.']),
    '%': (0, ['#.#', '..#', '.#.', '#..', '#.#']),
    '&': (0, ['.#.', '#.#', '.#.', '#.#', '.##']),
    "'": (0, ['#', '#']),
    '(': (0, ['.#', '#.', '#.', '#.', '.#']),
    ')': (0, ['#.', '.#', '.#', '.#', '#.']),
    '*': (1, ['#.#', '.#.', '#.#']),
    '+': (1, ['.#.', '###', '.#.']),
    ',': (4, ['.#', '#.']),
    '-': (2, ['###']),
    '.': (4, ['#']),
    '/': (0, ['..#', '..#', '.#.', '#..', '#..']),
    '0': (0, ['###', '#.#', '#.#', '#.#', '###']),
    '1': (0, ['.#.', '##.', '.#.', '.#.', '###']),
    '2': (0, ['##.', '..#', '.#.', '#..', '###']),
    '3': (0, ['##.', '..#', '.#.', '..#', '##.']),
    '4': (0, ['#.#', '#.#', '###', '..#', '..#']),
    '5': (0, ['###', '#..', '##.', '..#', '##.']),
    '6': (0, ['###', '#..', '###', '#.#', '###']),
    '7': (0, ['###', '..#', '.#.', '.#.', '.#.']),
    '8': (0, ['###', '#.#', '###', '#.#', '###']),
    '9': (0, ['###', '#.#', '###', '..#', '###']),
    ':': (1, ['#', '.', '#']),
    ';': (1, ['.#', '..', '.#', '#.']),
    '<': (0, ['..#', '.#.', '#..', '.#.', '..#']),
    '=': (1, ['###', '...', '###']),
    '>': (0, ['#..', '.#.', '..#', '.#.', '#..']),
    '?': (0, ['##.', '..#', '.#.', '...', '.#.']),
    '@': (0, ['.#.', '#.#', '###', '#..', '.##']),
    'A': (0, ['.#.', '#.#', '###', '#.#', '#.#']),
    'B': (0, ['##.', '#.#', '##.', '#.#', '##.']),
    'C': (0, ['.##', '#..', '#..', '#..', '.##']),
    'D': (0, ['##.', '#.#', '#.#', '#.#', '##.']),
    'E': (0, ['###', '#..', '##.', '#..', '###']),
    'F': (0, ['###', '#..', '##.', '#..', '#..']),
    'G': (0, ['.##', '#..', '#.#', '#.#', '.##']),
    'H': (0, ['#.#', '#.#', '###', '#.#', '#.#']),
    'I': (0, ['###', '.#.', '.#.', '.#.', '###']),
    'J': (0, ['..#', '..#', '..#', '#.#', '.#.']),
    'K': (0, ['#.#', '#.#', '##.', '#.#', '#.#']),
    'L': (0, ['#..', '#..', '#..', '#..', '###']),
    'M': (0, ['#...#', '##.##', '#.#.#', '#...#', '#...#']),
    'N': (0, ['#..#', '##.#', '#.##', '#..#', '#..#']),
    'O': (0, ['.#.', '#.#', '#.#', '#.#', '.#.']),
    'P': (0, ['##.', '#.#', '##.', '#..', '#..']),
    'Q': (0, ['.#.', '#.#', '#.#', '##.', '.##']),
    'R': (0, ['##.', '#.#', '##.', '#.#', '#.#']),
    'S': (0, ['.##', '#..', '.#.', '..#', '##.']),
    'T': (0, ['###', '.#.', '.#.', '.#.', '.#.']),
    'U': (0, ['#.#', '#.#', '#.#', '#.#', '###']),
    'V': (0, ['#.#', '#.#', '#.#', '#.#', '.#.']),
    'W': (0, ['#...#', '#...#', '#.#.#', '##.##', '#...#']),
    'X': (0, ['#.#', '#.#', '.#.', '#.#', '#.#']),
    'Y': (0, ['#.#', '#.#', '.#.', '.#.', '.#.']),
    'Z': (0, ['###', '..#', '.#.', '#..', '###']),
    '[': (0, ['##', '#.', '#.', '#.', '##']),
    '\\': (0, ['#..', '#..', '.#.', '..#', '..#']),
    ']': (0, ['##', '.#', '.#', '.#', '##']),
    '^': (0, ['.#.', '#.#']),
    '_': (5, ['###']),
    '`': (0, ['#.', '.#']),
    'a': (1, ['.##', '#.#', '#.#', '.##']),
    'b': (0, ['#..', '##.', '#.#', '#.#', '##.']),
    'c': (1, ['.##', '#..', '#..', '.##']),
    'd': (0, ['..#', '.##', '#.#', '#.#', '.##']),
    'e': (1, ['.#.', '###', '#..', '.##']),
    'f': (0, ['.##', '#..', '##.', '#..', '#..']),
    'g': (1, ['.##', '#.#', '.##', '..#', '##.']),
    'h': (0, ['#..', '##.', '#.#', '#.#', '#.#']),
    'i': (0, ['#', '.', '#', '#', '#']),
    'j': (0, ['.#', '..', '.#', '.#', '.#', '#.']),
    'k': (0, ['#..', '#.#', '##.', '##.', '#.#']),
    'l': (0, ['#', '#', '#', '#', '#']),
    'm': (1, ['##.#.', '#.#.#', '#.#.#', '#.#.#']),
    'n': (1, ['##.', '#.#', '#.#', '#.#']),
    'o': (1, ['.#.', '#.#', '#.#', '.#.']),
    'p': (1, ['##.', '#.#', '#.#', '##.', '#..']),
    'q': (1, ['.##', '#.#', '#.#', '.##', '..#']),
    'r': (1, ['#.#', '##.', '#..', '#..']),
    's': (1, ['.##', '##.', '..#', '##.']),
    't': (0, ['.#.', '###', '.#.', '.#.', '.##']),
    'u': (1, ['#.#', '#.#', '#.#', '.##']),
    'v': (1, ['#.#', '#.#', '#.#', '.#.']),
    'w': (1, ['#...#', '#.#.#', '#.#.#', '.#.#.']),
    'x': (1, ['#.#', '.#.', '.#.', '#.#']),
    'y': (1, ['#.#', '#.#', '.##', '..#', '##.']),
    'z': (1, ['###', '.#.', '#..', '###']),
    '{': (0, ['.##', '.#.', '#..', '.#.', '.##']),
    '|': (0, ['#', '#', '#', '#', '#']),
    '}': (0, ['##.', '.#.', '..#', '.#.', '##.']),
    '~': (1, ['.##', '##.']),
}

# Latin-1 signs, drawn like the ASCII ones.
GLYPHS.update({
    '\u00a0': (0, ['..']),
    '\u00a1': (0, ['#', '.', '#', '#', '#']),
    '\u00a2': (0, ['.#.', '###', '#..', '###', '.#.']),
    '\u00a3': (0, ['.##', '.#.', '###', '.#.', '###']),
    '\u00a4': (1, ['#.#', '.#.', '#.#']),
    '\u00a5': (0, ['#.#', '.#.', '###', '.#.', '.#.']),
    '\u00a6': (0, ['#', '#', '.', '#', '#']),
    '\u00a7': (0, ['.##', '##.', '#.#', '.##', '##.']),
    '\u00a8': (0, ['#.#']),
    '\u00a9': (0, ['.###.', '#.#.#', '##..#', '#.#.#', '.###.']),
    '\u00aa': (0, ['##', '.#', '##']),
    '\u00ab': (1, ['.#.#', '#.#.', '.#.#']),
    '\u00ac': (2, ['###', '..#']),
    '\u00ad': (2, ['##']),
    '\u00ae': (0, ['.###.', '#.#.#', '#..##', '#.#.#', '.###.']),
    '\u00af': (0, ['###']),
    '\u00b0': (0, ['###', '#.#', '###']),
    '\u00b1': (0, ['.#.', '###', '.#.', '...', '###']),
    '\u00b2': (0, ['##.', '.#.', '.##']),
    '\u00b3': (0, ['###', '.##', '###']),
    '\u00b4': (0, ['.#', '#.']),
    '\u00b5': (1, ['#.#', '#.#', '#.#', '###', '#..']),
    '\u00b6': (0, ['###', '#.#', '.##', '..#', '..#']),
    '\u00b7': (2, ['#']),
    '\u00b8': (5, ['##']),
    '\u00b9': (0, ['##', '.#', '.#']),
    '\u00ba': (0, ['##', '##', '##']),
    '\u00bb': (1, ['#.#.', '.#.#', '#.#.']),
    '\u00bc': (0, ['#...', '#..#', '..#.', '.#.#', '#..#']),
    '\u00bd': (0, ['#...', '#.##', '...#', '.#.#', '#.##']),
    '\u00be': (0, ['##..', '.#.#', '#.#.', '.#.#', '#..#']),
    '\u00bf': (0, ['.#.', '...', '.#.', '#..', '.##']),
    '\u00c6': (0, ['.###', '#.#.', '####', '#.#.', '#.##']),
    '\u00d0': (0, ['##.', '#.#', '###', '#.#', '##.']),
    '\u00d7': (1, ['#.#', '.#.', '#.#']),
    '\u00d8': (0, ['.##', '#.#', '###', '#.#', '##.']),
    '\u00de': (0, ['#..', '##.', '#.#', '##.', '#..']),
    '\u00df': (0, ['.#.', '#.#', '##.', '#.#', '##.', '#..']),
    '\u00e6': (1, ['###.', '.###', '##..', '####']),
    '\u00f0': (0, ['.##', '.#.', '.##', '#.#', '.#.']),
    '\u00f7': (1, ['.#.', '###', '.#.']),
    '\u00f8': (1, ['.##', '#.#', '##.', '##.']),
    '\u00fe': (0, ['#..', '##.', '#.#', '#.#', '##.', '#..']),
    '\u0141': (0, ['#..', '#..', '##.', '#..', '###']),
    '\u0142': (0, ['.#.', '.#.', '.##', '##.', '.#.']),
    # Punctuation, arrows and shapes the menus use.
    '\u2013': (2, ['###']),
    '\u2014': (2, ['#####']),
    '\u2018': (0, ['.#', '#.']),
    '\u2019': (0, ['.#', '#.']),
    '\u201c': (0, ['.#.#', '#.#.']),
    '\u201d': (0, ['.#.#', '#.#.']),
    '\u2022': (1, ['##', '##']),
    '\u2026': (4, ['#.#.#']),
    '\u2039': (1, ['.#', '#.', '.#']),
    '\u203a': (1, ['#.', '.#', '#.']),
    '\u20ac': (0, ['.##', '#..', '###', '#..', '.##']),
    '\u2122': (0, ['###.#', '.#.##', '.#.#.']),
    '\u2190': (1, ['.#..', '####', '.#..']),
    '\u2191': (0, ['.#.', '###', '.#.', '.#.', '.#.']),
    '\u2192': (1, ['..#.', '####', '..#.']),
    '\u2193': (0, ['.#.', '.#.', '.#.', '###', '.#.']),
    '\u221e': (1, ['.#.#.', '#.#.#', '.#.#.']),
    '\u25a0': (1, ['###', '###', '###']),
    '\u25b2': (1, ['..#..', '.###.', '#####']),
    '\u25b6': (0, ['#..', '##.', '###', '##.', '#..']),
    '\u25bc': (1, ['#####', '.###.', '..#..']),
})

# Accented letters: a mark in the top row over the base letter. Capitals
# lose one row (small capitals) to make room; a lower case letter whose top
# row would touch the mark loses one too, for an empty row under the mark.
# DROP_ROW names the row that goes where it is not the default.
MARKS = {'grave': '#..', 'acute': '..#', 'circumflex': '.#.', 'tilde': '.##', 'diaeresis': '#.#', 'ring': '###',
         'caron': '.#.', 'double_acute': '#.#'}
ACCENTED = {
    '\u00c0': ('A', 'grave'), '\u00c1': ('A', 'acute'), '\u00c2': ('A', 'circumflex'), '\u00c3': ('A', 'tilde'),
    '\u00c4': ('A', 'diaeresis'), '\u00c5': ('A', 'ring'), '\u00c8': ('E', 'grave'), '\u00c9': ('E', 'acute'),
    '\u00ca': ('E', 'circumflex'), '\u00cb': ('E', 'diaeresis'), '\u00cc': ('I', 'grave'), '\u00cd': ('I', 'acute'),
    '\u00ce': ('I', 'circumflex'), '\u00cf': ('I', 'diaeresis'), '\u00d1': ('N', 'tilde'), '\u00d2': ('O', 'grave'),
    '\u00d3': ('O', 'acute'), '\u00d4': ('O', 'circumflex'), '\u00d5': ('O', 'tilde'), '\u00d6': ('O', 'diaeresis'),
    '\u00d9': ('U', 'grave'), '\u00da': ('U', 'acute'), '\u00db': ('U', 'circumflex'), '\u00dc': ('U', 'diaeresis'),
    '\u00dd': ('Y', 'acute'),
    '\u00e0': ('a', 'grave'), '\u00e1': ('a', 'acute'), '\u00e2': ('a', 'circumflex'), '\u00e3': ('a', 'tilde'),
    '\u00e4': ('a', 'diaeresis'), '\u00e5': ('a', 'ring'), '\u00e8': ('e', 'grave'), '\u00e9': ('e', 'acute'),
    '\u00ea': ('e', 'circumflex'), '\u00eb': ('e', 'diaeresis'), '\u00ec': ('i', 'grave'), '\u00ed': ('i', 'acute'),
    '\u00ee': ('i', 'circumflex'), '\u00ef': ('i', 'diaeresis'), '\u00f1': ('n', 'tilde'), '\u00f2': ('o', 'grave'),
    '\u00f3': ('o', 'acute'), '\u00f4': ('o', 'circumflex'), '\u00f5': ('o', 'tilde'), '\u00f6': ('o', 'diaeresis'),
    '\u00f9': ('u', 'grave'), '\u00fa': ('u', 'acute'), '\u00fb': ('u', 'circumflex'), '\u00fc': ('u', 'diaeresis'),
    '\u00fd': ('y', 'acute'), '\u00ff': ('y', 'diaeresis'),
    '\u0106': ('C', 'acute'), '\u0107': ('c', 'acute'), '\u010c': ('C', 'caron'), '\u010d': ('c', 'caron'),
    '\u010e': ('D', 'caron'), '\u010f': ('d', 'caron'), '\u011a': ('E', 'caron'), '\u011b': ('e', 'caron'),
    '\u0143': ('N', 'acute'), '\u0144': ('n', 'acute'), '\u0147': ('N', 'caron'), '\u0148': ('n', 'caron'),
    '\u0150': ('O', 'double_acute'), '\u0151': ('o', 'double_acute'), '\u0158': ('R', 'caron'),
    '\u0159': ('r', 'caron'), '\u015a': ('S', 'acute'), '\u015b': ('s', 'acute'), '\u0160': ('S', 'caron'),
}
# Letters with a tail below the baseline: cedilla and ogonek.
TAILED = {'\u00c7': ('C', '.#.'), '\u00e7': ('c', '.#.'), '\u0104': ('A', '..#'), '\u0105': ('a', '..#'),
          '\u0118': ('E', '..#'), '\u0119': ('e', '..#')}
DROP_ROW = {'S': 2, 'Z': 2, 'a': 2, 'e': 2, 'r': 2}
LOWER_ACCENT_BODY = {'s': ['.##', '.#.', '##.']}


def pad(rows, width):
    return [r + '.' * (width - len(r)) for r in rows]


def centred(mark, width):
    left = max(0, (width - len(mark)) // 2)
    return ('.' * left + mark + '.' * width)[:width]


def accented(base, mark):
    top, rows = GLYPHS[base]
    width = max(3, len(rows[0]))
    if base == 'i':
        body = ['...', '.#.', '.#.', '.#.']
    elif base.isupper():
        drop = DROP_ROW.get(base, 3)
        body = [r for k, r in enumerate(rows) if k != drop]
    elif top == 1:
        body = pad(rows[:4], width)
        mark_row = centred(MARKS[mark], width)
        if any(m == '#' and b == '#' for m, b in zip(mark_row, body[0])):
            drop = DROP_ROW.get(base, 1)
            body = ['.' * width] + LOWER_ACCENT_BODY.get(base, [r for k, r in enumerate(rows[:4]) if k != drop])
    else:
        # Lower case with an ascender (d): the mark goes beside it.
        out = [r + '.' for r in rows]
        out[0] = out[0][:-2] + '.#'
        return (0, pad(out, len(out[0])) + (['.' * len(out[0])] if len(rows) > 5 else []))
    tail = rows[4:] if base != 'i' and top == 1 and len(rows) > 4 else []
    out = [centred(MARKS[mark], width)] + pad(body, width) + tail
    return (0, out)


def tailed(base, tail):
    top, rows = GLYPHS[base]
    width = max(3, len(rows[0]))
    full = ['.' * width] * top + pad(rows, width)
    return (0, full + [centred(tail, width)])


for ch, (base, mark) in ACCENTED.items():
    GLYPHS[ch] = accented(base, mark)
for ch, (base, tail) in TAILED.items():
    GLYPHS[ch] = tailed(base, tail)

# The five character maps: two full ranges of ASCII and Latin-1 signs and
# capitals, and two sparse lists for the rest.
RANGES = [(0x20, 0x7E), (0xA0, 0xBF), (0xC0, 0xDE)]
SPARSE = [
    [c for c in range(0xDF, 0x100)] + [0x104, 0x105, 0x106, 0x107, 0x10C, 0x10D, 0x10E, 0x10F, 0x118, 0x119, 0x11A,
                                       0x11B, 0x141, 0x142, 0x143, 0x144, 0x147, 0x148, 0x150, 0x151, 0x158, 0x159,
                                       0x15A, 0x15B, 0x160],
    [0x2013, 0x2014, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2026, 0x2039, 0x203A, 0x20AC, 0x2122, 0x2190, 0x2191,
     0x2192, 0x2193, 0x221E, 0x25A0, 0x25B2, 0x25B6, 0x25BC],
]

# For each size: which source rows and columns each output row and column
# repeats, the gap between glyphs, and the line's height and descent.
SIZES = {
    5: dict(rows=[0, 1, 2, 3, 4, 5], cols=lambda w: list(range(w)), gap=1, line_height=7, base_line=2),
    7: dict(rows=[0, 1, 1, 2, 3, 3, 4, 5], cols=lambda w: [c for c in range(w) for _ in range(2 if c % 2 else 1)],
            gap=1, line_height=9, base_line=2),
    9: dict(rows=[0, 0, 1, 1, 2, 2, 3, 3, 4, 5, 5], cols=lambda w: [c for c in range(w) for _ in range(2)], gap=2,
            line_height=12, base_line=3),
}


def scaled(top, rows, size):
    layout = SIZES[size]
    full = ['.' * len(rows[0])] * top + rows + ['.' * len(rows[0])] * (6 - top - len(rows))
    width = len(rows[0])
    cols = layout['cols'](width)
    out = [''.join(full[r][c] for c in cols) for r in layout['rows']]
    return out, len(cols)


def glyph_bits(size, ch):
    top, rows = GLYPHS[ch]
    grid, width = scaled(top, rows, size)
    baseline_row = SIZES[size]['rows'].index(5)  # first descender row
    lit = [(y, x) for y, line in enumerate(grid) for x, c in enumerate(line) if c == '#']
    adv = width + SIZES[size]['gap']
    if not lit:
        return dict(adv=adv, box_w=0, box_h=0, ofs_x=0, ofs_y=0, bits=[])
    y1 = min(y for y, _ in lit)
    y2 = max(y for y, _ in lit)
    x1 = min(x for _, x in lit)
    x2 = max(x for _, x in lit)
    bits = [1 if grid[y][x] == '#' else 0 for y in range(y1, y2 + 1) for x in range(x1, x2 + 1)]
    return dict(adv=adv, box_w=x2 - x1 + 1, box_h=y2 - y1 + 1, ofs_x=x1, ofs_y=baseline_row - y2 - 1, bits=bits)


def c_font(size):
    codes = [c for lo, hi in RANGES for c in range(lo, hi + 1)] + [c for lst in SPARSE for c in lst]
    missing = [hex(c) for c in codes if chr(c) not in GLYPHS]
    assert not missing, 'glyphs missing: %s' % missing
    bitmap, dscs = [], ['    {0, 0, 0, 0, 0, 0} /* id 0: no glyph */']
    for code in codes:
        g = glyph_bits(size, chr(code))
        index = len(bitmap)
        packed = nbits = 0
        for b in g['bits']:
            packed = (packed << 1) | b
            nbits += 1
            if nbits == 8:
                bitmap.append(packed)
                packed = nbits = 0
        if nbits:
            bitmap.append(packed << (8 - nbits))
        dscs.append('    {%d, %d, %d, %d, %d, %d} /* U+%04X */' % (index, g['adv'] * 16, g['box_w'], g['box_h'],
                                                                     g['ofs_x'], g['ofs_y'], code))
    name = 'lv_font_vexa_regular_%d' % size
    layout = SIZES[size]
    lines = [
        '/* Baked font "vexa regular", %d pixels: written by tools/assets/bake_fonts.py. */' % size,
        '#include "lib/lvgl_addons/fonts/lv_font_vexa.h"',
        '',
        'static const uint8_t glyph_bitmap[] = {',
    ]
    for i in range(0, len(bitmap), 16):
        lines.append('    ' + ', '.join('0x%02x' % b for b in bitmap[i:i + 16]) + ',')
    lines += ['};', '', 'static const lv_font_fmt_txt_glyph_dsc_t glyph_dsc[] = {', ',\n'.join(dscs), '};', '']
    cmap_lines = []
    glyph_id = 1
    for lo, hi in RANGES:
        cmap_lines.append('    {0x%x, %d, %d, NULL, NULL, 0, LV_FONT_FMT_TXT_CMAP_FORMAT0_TINY},' % (lo, hi - lo + 1,
                                                                                                 glyph_id))
        glyph_id += hi - lo + 1
    for k, lst in enumerate(SPARSE):
        lines.append('static const uint16_t unicode_list_%d[] = {%s};' % (k, ', '.join('0x%x' % (c - lst[0]) for c in lst)))
        cmap_lines.append('    {0x%x, %d, %d, unicode_list_%d, NULL, %d, LV_FONT_FMT_TXT_CMAP_SPARSE_TINY},' % (
            lst[0], lst[-1] - lst[0] + 1, glyph_id, k, len(lst)))
        glyph_id += len(lst)
    lines += ['', 'static const lv_font_fmt_txt_cmap_t cmaps[] = {'] + cmap_lines + ['};', '',
              'static const lv_font_fmt_txt_dsc_t font_dsc = {',
              '    glyph_bitmap, glyph_dsc, cmaps, NULL, 0, %d, 1, 0, LV_FONT_FMT_TXT_PLAIN, %d, %d,' % (
                  len(RANGES) + len(SPARSE), len(dscs), len(bitmap)),
              '};', '',
              'const lv_font_t %s = {' % name,
              '    lv_font_get_glyph_dsc_fmt_txt, lv_font_get_bitmap_fmt_txt, NULL, %d, %d, 0, 0, 1, 0, 1,' % (
                  layout['line_height'], layout['base_line']),
              '    &font_dsc, NULL, NULL,',
              '};', '']
    return '\n'.join(lines)


def main():
    out = pathlib.Path(__file__).resolve().parents[2] / 'lib' / 'lvgl_addons' / 'fonts'
    for size in SIZES:
        (out / ('lv_font_vexa_regular_%d.c' % size)).write_text(c_font(size))


if __name__ == '__main__':
    main()
