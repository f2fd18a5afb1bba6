export * from "./ids";
export * from "./records";
export * from "./services";
export * from "./transport";
export * from "./log";
export * from "./errors";
export * from "./files";
export * from "./base64";
