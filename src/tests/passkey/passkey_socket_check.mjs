// A passkey registered and used through the app's passkey socket, for a site
// id beginning with "www.", passes the checks of
// @simplewebauthn/server.
import { execFileSync } from 'node:child_process';
import { verifyPasskey } from './webauthn_verify.mjs';

const xcheck = process.argv[2];
const rpID = 'www.example.com';
await verifyPasskey(rpID, (clientDataHash) => execFileSync(xcheck, [rpID, clientDataHash]));
console.log('registration and assertion verified');
