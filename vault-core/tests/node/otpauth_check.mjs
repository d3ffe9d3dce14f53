// otpauth links: secret, parameters and codes agree with the otpauth package.
import { execFileSync } from 'node:child_process';
import * as OTPAuth from 'otpauth';

const xcheck = process.argv[2];
const links = [
  'otpauth://totp/ACME:alice@example.com?secret=JBSWY3DPEHPK3PXP&issuer=ACME',
  'otpauth://totp/ACME:alice?secret=GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ&algorithm=SHA1&digits=8&period=30',
  'otpauth://totp/x?secret=GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQGEZA&algorithm=SHA256&digits=8',
  'otpauth://totp/x?secret=GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQGEZDGNA&algorithm=SHA512&digits=8',
  'otpauth://totp/Example?secret=KRSXG5CTMVRXEZLU&period=60&digits=7',
  'otpauth://totp/Example?issuer=Example&secret=MFRGGZDFMZTWQ2LK&period=15',
  'otpauth://totp/Big%20Co:bob?secret=ORSXG5A&algorithm=SHA256&period=300&digits=6',
  'otpauth://totp/a?digits=6&secret=NBSWY3DP&period=1',
  'otpauth://totp/a?secret=OBQXG43XN5ZGILLTMVRXEZLU&algorithm=SHA512&period=45&digits=8',
];
const times = [0, 59, 1111111109, 1234567890, 2000000000, 1700000000, 1765000123];
const input = [];
for (const l of links) for (const t of times) input.push(`${t} ${l}`);
const out = execFileSync(xcheck, ['totp'], { input: input.join('\n') + '\n' }).toString().split('\n');
let bad = 0;
input.forEach((line, i) => {
  const t = Number(line.slice(0, line.indexOf(' ')));
  const link = line.slice(line.indexOf(' ') + 1);
  const totp = OTPAuth.URI.parse(link);
  const want = ['ok', totp.secret.hex.toLowerCase(), totp.period, totp.digits, totp.algorithm,
                totp.generate({ timestamp: t * 1000 })].join(' ');
  if (out[i] !== want) {
    console.error(`${line}\n  ours:    ${out[i]}\n  otpauth: ${want}`);
    bad++;
  }
});
console.log(`${input.length} link/time pairs checked, ${bad} differ`);
process.exit(bad ? 1 : 0);
