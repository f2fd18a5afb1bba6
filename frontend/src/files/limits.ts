/** How deep and how wide a folder scan with sub-folders goes (the host's limits). */
export const MAX_SCAN_DEPTH = 32;
export const MAX_SCAN_FILES = 10000;
