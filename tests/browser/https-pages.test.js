// An https:// page in a real browser through the proxy: Chromium trusts the exported authority
// through its own NSS database (as a user would install it with certutil), asks for the page,
// gets the waiting page, and once the page is stored, the page itself.
'use strict';
const { execFileSync } = require('child_process');
const fs = require('fs');
const path = require('path');
const { BrowserTest, runSpec } = require('./harness');

const test = new BrowserTest('https');
const check = test.check.bind(test);
const sql = test.sql.bind(test);
const { artifacts, home } = test;
const pageUrl = 'https://secure.example/report?y=1';

runSpec(async () => {
    const caFile = path.join(home, 'ca.pem');
    test.command('--export-ca', caFile);
    // Chromium on Linux trusts what the user's NSS database trusts.
    const nssdb = path.join(home, '.pki', 'nssdb');
    fs.mkdirSync(nssdb, { recursive: true });
    execFileSync('certutil', ['-d', `sql:${nssdb}`, '-N', '--empty-password']);
    execFileSync('certutil', ['-d', `sql:${nssdb}`, '-A', '-t', 'C,,', '-n', 'Letterweb', '-i', caFile]);

    await test.run('', async (browser) => {
        const page = await browser.newPage({ viewport: { width: 1000, height: 700 } });

        // First visit: the certificate is accepted, and the waiting page says the request went out.
        let response = await page.goto(pageUrl);
        check(response.status() === 404, `waiting page answers 404 (${response.status()})`);
        const waitingTitle = await page.title();
        check(waitingTitle === 'Request successfully sent.', `waiting page title (${waitingTitle})`);
        const security = (await response.securityDetails()) || {};
        check((security.issuer || '').includes('Letterweb'),
              `the page came over TLS from the local authority (${security.issuer})`);
        check(/^TLS 1\.[23]$/.test(security.protocol || ''), `TLS 1.2 or 1.3 (${security.protocol})`);
        await page.screenshot({ path: path.join(artifacts, 'https-waiting.png') });
        // Queued, then mailed through the embedded Maildir (the send pass marks the row when done).
        let status = '';
        for (let i = 0; i < 200 && (status = sql(`SELECT Status FROM Cache WHERE URL = '${pageUrl}'`)) !== '3'; i++)
            await new Promise((r) => setTimeout(r, 50));
        check(status === '3', `the https:// URL is queued and mailed (${status})`);

        // The robot's reply arrives: the same address now shows the page.
        sql(`UPDATE Cache SET Status = 1, ServiceEnd = '2026-03-02 09:00:00', ContentProvider = 'Agora',
             Content = CAST('<html><head><title>Secure report</title></head><body><h1>Quarterly report</h1></body></html>' AS BLOB)
             WHERE URL = '${pageUrl}'`);
        response = await page.goto(pageUrl);
        check(response.status() === 200, `cached page answers 200 (${response.status()})`);
        check(await page.title() === 'Secure report', 'cached page title');
        check(await page.locator('h1', { hasText: 'Quarterly report' }).count() === 1, 'cached page content');
        await page.screenshot({ path: path.join(artifacts, 'https-cached.png') });
        check(sql("SELECT count(*) FROM Cache WHERE URL LIKE 'http://secure.example%'") === '0',
              'nothing was queued as http://');
    });
});
