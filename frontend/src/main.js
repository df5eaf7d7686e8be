// The front end's entry point: esbuild bundles everything it imports into one script.
import './bridge.js';
import './app.js';
