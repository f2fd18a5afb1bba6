/** An output format with its label in the user's language. */
export interface LabelledFormat {
  value: string;
  label: string;
}

type Translate = (key: string) => string;

/** The formats of a screen, labelled in the active language (Text, Texte, テキスト...). */
export function translatedFormats(values: ReadonlyArray<{ value: string }>, t: Translate): LabelledFormat[] {
  return values.map(({ value }) => ({ value, label: t(`workflow.formats.${value}`) }));
}
