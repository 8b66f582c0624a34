/** True in the dev server, the browser tests and the unit tests; false in the shipped build. */
declare const __KT_SIMULATED__: boolean;
