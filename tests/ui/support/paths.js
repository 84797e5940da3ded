import path from "node:path";
import { fileURLToPath } from "node:url";

export const uiRoot = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../../../src/ui");
