// Lets a test import the front end's installed packages by name: bare specifiers are resolved from
// the folder TOVEL_FRONTEND_MODULES names (where the setup step installs them), as the bundler does.
// Used as `node --import ./packages.mjs --test …`.
import { register } from 'node:module';

register('./packages_resolve.mjs', import.meta.url);
