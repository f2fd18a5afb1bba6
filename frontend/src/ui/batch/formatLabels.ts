/** An output format with its label in the user's language. */
export interface LabelledFormat {
  value: string;
  label: string;
}

type Translate = (key: string) => string;

/** The formats of a screen, labelled in the active language (Text, Texte, テキスト...). */
export function translatedFormats(formats: ReadonlyArray<{ value: string; labelKey: string }>, t: Translate): LabelledFormat[] {
  return formats.map(({ value, labelKey }) => ({ value, label: t(labelKey) }));
}
