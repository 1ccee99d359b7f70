// Runs the Khronos glTF validator over the files named on the command line and prints one JSON
// line per file: its error, warning, information and hint counts and the errors' and warnings'
// messages. Files a .glb refers to are not looked up: the tool writes self-contained files.
'use strict';
const fs = require('fs');
const validator = require('gltf-validator');

async function report(file) {
    try {
        const result = await validator.validateBytes(new Uint8Array(fs.readFileSync(file)), {
            uri: file,
            maxIssues: 0,
            externalResourceFunction: (uri) => Promise.reject(new Error('no external resource: ' + uri)),
        });
        const issues = result.issues;
        const messages = issues.messages.filter((m) => m.severity <= 1).slice(0, 20)
            .map((m) => ({ code: m.code, message: m.message, pointer: m.pointer || null, severity: m.severity }));
        return { file, errors: issues.numErrors, warnings: issues.numWarnings, infos: issues.numInfos,
                 hints: issues.numHints, messages };
    } catch (e) {
        return { file, errors: 1, warnings: 0, infos: 0, hints: 0,
                 messages: [{ code: 'UNREADABLE', message: String(e), pointer: null, severity: 0 }] };
    }
}

(async () => {
    for (const file of process.argv.slice(2)) process.stdout.write(JSON.stringify(await report(file)) + '\n');
})();
