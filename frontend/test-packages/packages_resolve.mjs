// The resolve hook of packages.mjs.
import { pathToFileURL } from 'node:url';

const modules = process.env.TOVEL_FRONTEND_MODULES;
if (!modules) throw new Error('TOVEL_FRONTEND_MODULES names no folder of installed packages');
const base = pathToFileURL(`${modules}/`).href;

export async function resolve(specifier, context, next) {
  const bare = !/^(?:node:|file:|data:|\.{0,2}\/)/.test(specifier);
  return next(specifier, bare ? { ...context, parentURL: base } : context);
}
