/**
 * Class for every region that shows what identifies the user or their files: the
 * e-mail address, file names and paths, recognised text, extraction fields. The
 * analytics client records nothing about a click inside such a region (no event
 * at all), on top of never sending any element's text or attributes.
 */
export const PRIVATE_CONTENT = "ph-no-capture";
