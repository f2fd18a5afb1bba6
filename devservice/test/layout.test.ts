import { describe, expect, it } from 'vitest'
import { findFields, layoutRows, parseTsv, rowsToTables, type Word, wordsToMarkdown } from '../src/layout.js'

const CHAR = 10
const SPACE = 8

/**
 * Words of one visual line: each [x, text] pair starts at x, its words set 10 px per character
 * and 8 px apart, 20 px high (scaled by `size`). Block, paragraph and line keys follow `key`.
 */
function line(y: number, parts: [number, string][], key: [number, number, number] = [1, 1, 1], size = 1): Word[] {
  const words: Word[] = []
  for (const [x0, text] of parts) {
    let x = x0
    for (const t of text.split(' ')) {
      const width = t.length * CHAR * size
      words.push({ text: t, left: x, top: y, width, height: 20 * size, conf: 95, block: key[0], par: key[1], line: key[2] })
      x += width + SPACE * size
    }
  }
  return words
}

/** Running text: one line per entry, all of one paragraph unless a key is given. */
function prose(lines: (string | [string, [number, number, number], number?])[]): Word[] {
  return lines.flatMap((l, i) => (typeof l === 'string' ? line(100 + i * 30, [[50, l]], [1, 1, i + 1]) : line(100 + i * 30, [[50, l[0]]], l[1], l[2] ?? 1)))
}

describe('reading Tesseract TSV', () => {
  it('keeps the word rows with text, their boxes, confidence and reading-order keys', () => {
    const tsv = [
      'level\tpage_num\tblock_num\tpar_num\tline_num\tword_num\tleft\ttop\twidth\theight\tconf\ttext',
      '1\t1\t0\t0\t0\t0\t0\t0\t900\t400\t-1\t',
      '4\t1\t1\t1\t1\t0\t50\t53\t432\t28\t-1\t',
      '5\t1\t1\t1\t1\t1\t53\t53\t124\t28\t95.79\tTotal:',
      '5\t1\t1\t1\t1\t2\t193\t54\t60\t27\t90.5\t12.50',
      '5\t1\t1\t1\t1\t3\t260\t54\t10\t27\t0\t ',
      '',
    ].join('\n')
    expect(parseTsv(tsv)).toEqual([
      { text: 'Total:', block: 1, par: 1, line: 1, left: 53, top: 53, width: 124, height: 28, conf: 95.79 },
      { text: '12.50', block: 1, par: 1, line: 1, left: 193, top: 54, width: 60, height: 27, conf: 90.5 },
    ])
  })
})

describe('Markdown from recognised words', () => {
  it.each<[string, Word[], string]>([
    ['lines of a paragraph are joined, paragraphs kept apart', prose(['Line one', 'line two', ['Second block', [2, 1, 1]]]), 'Line one line two\n\nSecond block\n'],
    ['a word broken at the line end is mended', prose(['Images become text by recog-', 'nition of their letters']), 'Images become text by recognition of their letters\n'],
    ['a hyphen before a capital stays, without a space', prose(['Jean-', 'Paul']), 'Jean-Paul\n'],
    ['nothing recognised gives nothing', [], ''],
    ['label and value lines keep their breaks', prose(['Invoice: A-1042', 'Date: 1 March 2024', '# of items: 3']), 'Invoice: A-1042\\\nDate: 1 March 2024\\\n\\# of items: 3\n'],
    ['lines ending well short of the longest keep their breaks', prose(['Ann Lee', '12 Long Harbour Road', 'Oslo']), 'Ann Lee\\\n12 Long Harbour Road\\\nOslo\n'],
    [
      'a short line in much larger type is a heading',
      [...line(40, [[50, 'Annual Report']], [1, 1, 1], 2.2), ...prose([['Body text here', [2, 1, 1]], ['and more of it', [2, 1, 2]], ['Another paragraph', [3, 1, 1]]])],
      '# Annual Report\n\nBody text here and more of it\n\nAnother paragraph\n',
    ],
    [
      'somewhat larger type is a second-level heading',
      [...line(40, [[50, 'Results']], [1, 1, 1], 1.6), ...prose([['Body text', [2, 1, 1]], ['More body', [3, 1, 1]]])],
      '## Results\n\nBody text\n\nMore body\n',
    ],
    ['text of one size has no heading', prose(['Only one size.', ['Second paragraph', [2, 1, 1]]]), 'Only one size.\n\nSecond paragraph\n'],
    ['a paragraph the engine cut mid-sentence is joined again', prose(['The first line of a sentence', ['that goes on here.', [2, 1, 1]], ['next one', [3, 1, 1]]]), 'The first line of a sentence that goes on here.\n\nnext one\n'],
    [
      'rows of aligned cells in running text become a table',
      [
        ...line(40, [[50, 'Prices as of today:']], [1, 1, 1]),
        ...line(80, [[50, 'Product'], [300, 'Price']], [2, 1, 1]),
        ...line(110, [[50, 'Apples'], [300, '0.50']], [2, 1, 2]),
        ...line(140, [[50, 'A|B'], [300, '$1']], [2, 1, 3]),
        ...line(190, [[50, 'All prices include tax.']], [3, 1, 1]),
      ],
      'Prices as of today:\n\n| Product | Price |\n| --- | --- |\n| Apples | 0.50 |\n| A\\|B | \\$1 |\n\nAll prices include tax.\n',
    ],
    ['bullets and numbers become list items; continuation lines join them', prose(['Shopping:', '• apples and', 'pears', '- bread', '2) milk']), 'Shopping:\n\n- apples and pears\n- bread\n2. milk\n'],
    ['a bullet glued to its word is still a bullet', prose(['•first', '•second']), '- first\n- second\n'],
    ['Chinese and Japanese words join without spaces', prose(['光学 字符 识别', 'です']), '光学字符识别です\n'],
    ['dollar signs, angle brackets and backslashes stay text', prose(['Costs $5 and $10 <b> a\\b']), 'Costs \\$5 and \\$10 &lt;b> a\\\\b\n'],
    ['a paragraph that would read as structure is escaped', prose(['# 5 is the number', ['> not a quote', [2, 1, 1]], ['+ not a list', [3, 1, 1]]]), '\\# 5 is the number\n\n\\> not a quote\n\n\\+ not a list\n'],
    ['rulings read as characters are dropped', prose(['| Name | Value |']), 'Name Value\n'],
  ])('%s', (_name, words, expected) => {
    expect(wordsToMarkdown(words)).toBe(expected)
  })
})

describe('tables from word boxes', () => {
  const grid = [
    ...line(40, [[50, 'Quarterly sales']], [1, 1, 1]),
    ...line(120, [[65, 'Product'], [345, 'Units'], [605, 'Price']], [2, 1, 1]),
    ...line(190, [[65, 'Apples'], [345, '120'], [605, '0.50']], [2, 1, 2]),
    ...line(262, [[65, 'Pears'], [345, '75'], [605, '0.80']], [3, 1, 1]),
    ...line(331, [[65, 'Plums'], [345, '9'], [605, '1.25']], [4, 1, 1]),
  ]
  const head = (...cells: string[]) => `<thead><tr>${cells.map((c) => `<th>${c}</th>`).join('')}</tr></thead>`
  const body = (...rows: string[][]) => `<tbody>${rows.map((r) => `<tr>${r.map((c) => `<td>${c}</td>`).join('')}</tr>`).join('')}</tbody>`

  it.each<[string, Word[], { title: string; html: string }[]]>([
    [
      'a grid whose cells the engine put in separate blocks, with its caption',
      grid,
      [
        {
          title: 'Quarterly sales',
          html: `<table>${head('Product', 'Units', 'Price')}${body(['Apples', '120', '0.50'], ['Pears', '75', '0.80'], ['Plums', '9', '1.25'])}</table>`,
        },
      ],
    ],
    [
      'words of one row at slightly different heights, out of order',
      [...line(103, [[300, 'B1']]), ...line(100, [[50, 'A1']]), ...line(140, [[50, 'A2'], [300, 'B2']])],
      [{ title: 'Table 1', html: `<table>${head('A1', 'B1')}${body(['A2', 'B2'])}</table>` }],
    ],
    [
      'an empty cell keeps its column; several words make one cell',
      [
        ...line(100, [[50, 'Name'], [300, 'Phone number'], [600, 'City']]),
        ...line(130, [[50, 'Ann Lee'], [600, 'Oslo']]),
        ...line(160, [[50, 'Bo'], [300, '555 0100'], [600, 'Rome']]),
      ],
      [{ title: 'Table 1', html: `<table>${head('Name', 'Phone number', 'City')}${body(['Ann Lee', '', 'Oslo'], ['Bo', '555 0100', 'Rome'])}</table>` }],
    ],
    [
      'a single-cell row between table rows stays in the table',
      [...line(100, [[50, 'a'], [300, 'b']]), ...line(130, [[50, 'only']]), ...line(160, [[50, 'c'], [300, 'd']])],
      [{ title: 'Table 1', html: `<table>${head('a', 'b')}${body(['only', ''], ['c', 'd'])}</table>` }],
    ],
    [
      'a ruling read as "|" splits cells even where the gap is narrow',
      line(100, [[50, 'x | y']]).concat(line(130, [[50, 'z | w']])),
      [{ title: 'Table 1', html: `<table>${head('x', 'y')}${body(['z', 'w'])}</table>` }],
    ],
    ['running text holds no table', prose(['This is a sentence of prose', 'and another line of it']), []],
    ['one row of two cells is not a table', line(100, [[50, 'Left'], [400, 'Right']]), []],
    [
      'two tables far apart are two tables, numbered',
      [...line(100, [[50, 'a'], [300, 'b']]), ...line(130, [[50, 'c'], [300, 'd']]), ...line(400, [[50, 'e'], [300, 'f']]), ...line(430, [[50, 'g'], [300, 'h']])],
      [
        { title: 'Table 1', html: `<table>${head('a', 'b')}${body(['c', 'd'])}</table>` },
        { title: 'Table 2', html: `<table>${head('e', 'f')}${body(['g', 'h'])}</table>` },
      ],
    ],
    [
      'cell text is escaped',
      [...line(100, [[50, '<b>'], [300, 'a&b']]), ...line(130, [[50, '1'], [300, '2']])],
      [{ title: 'Table 1', html: `<table>${head('&lt;b&gt;', 'a&amp;b')}${body(['1', '2'])}</table>` }],
    ],
  ])('%s', (_name, words, expected) => {
    expect(rowsToTables(layoutRows(words))).toEqual(expected)
  })
})

describe('field values by label', () => {
  const receipt = [
    ...line(100, [[50, 'Invoice No. A-1042']]),
    ...line(130, [[50, 'Date: 2024-03-01']]),
    ...line(160, [[50, 'Subtotal: 10.00']]),
    ...line(190, [[50, 'Total amount due: 12.50']]),
    ...line(220, [[50, 'TOTAL 12.50']]),
    ...line(250, [[50, 'Customer'], [400, 'Ann Lee']]),
    ...line(300, [[50, 'Ship to:']]),
    ...line(325, [[50, 'Oslo']]),
    ...line(380, [[50, 'Paid by card; tip = 1.50']]),
  ]

  it.each<[string, string, string[]]>([
    ['after a colon', 'Date', ['2024-03-01']],
    ['after a space, any case, without a second label', 'Total', ['12.50']],
    ['a longer label that starts with the field is its own field', 'Total amount due', ['12.50']],
    ['in the next cell of the row', 'Customer', ['Ann Lee']],
    ['on the line under the label', 'Ship to', ['Oslo']],
    ['inside a line, after an equals sign', 'Tip', ['1.50']],
    ['with punctuation in the field name', 'Invoice No', ['A-1042']],
    ['a field that is not there', 'IBAN', []],
    ['a name of punctuation only', '???', []],
  ])('finds a value %s', (_name, field, values) => {
    expect(findFields(layoutRows(receipt), [field])).toEqual([{ key: field, values }])
  })

  it('answers every field in order, several values each, without repeats', () => {
    const words = [...line(100, [[50, 'Total: 3']]), ...line(130, [[50, 'Total: 4']]), ...line(160, [[50, 'total: 3']])]
    expect(findFields(layoutRows(words), ['Name', 'Total'])).toEqual([
      { key: 'Name', values: [] },
      { key: 'Total', values: ['3', '4'] },
    ])
  })
})
