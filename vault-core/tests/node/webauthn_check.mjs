// A registration and an assertion made by the library pass the checks of
// @simplewebauthn/server.
import { execFileSync } from 'node:child_process';
import { verifyPasskey } from './webauthn_verify.mjs';

const xcheck = process.argv[2];
const rpID = 'login.example.com';
await verifyPasskey(rpID, (clientDataHash) => execFileSync(xcheck, ['webauthn', rpID, clientDataHash]));
console.log('registration and assertion verified');
