// The local pages in a real browser through the proxy: browse, search, refresh, delete, about.
// Arguments: LETTERWEB_BINARY WORK_DIR CHROMIUM. Screenshots are kept in WORK_DIR/artifacts.
'use strict';
const { spawn, execFileSync } = require('child_process');
const fs = require('fs');
const net = require('net');
const os = require('os');
const path = require('path');

const [letterweb, work, chromiumPath] = process.argv.slice(2);
const { chromium } = require(path.join(work, 'node_modules', 'playwright-core'));

const artifacts = path.join(work, 'artifacts');
fs.mkdirSync(artifacts, { recursive: true });
const home = fs.mkdtempSync(path.join(os.tmpdir(), 'letterweb-browser-'));
const cachePath = path.join(home, 'Cache.db');

let failures = 0;
function check(condition, what) {
    console.log(`${condition ? 'ok' : 'FAILED'}: ${what}`);
    if (!condition)
        failures++;
}

function sql(statement) {
    return execFileSync('sqlite3', [cachePath, statement], { encoding: 'utf8' }).trim();
}

function freePort() {
    return new Promise((resolve, reject) => {
        const server = net.createServer();
        server.on('error', reject);
        server.listen(0, '127.0.0.1', () => {
            const { port } = server.address();
            server.close(() => resolve(port));
        });
    });
}

async function waitForPort(port, child) {
    for (let i = 0; i < 100; i++) {
        if (child.exitCode !== null)
            throw new Error(`letterweb exited with ${child.exitCode}`);
        const open = await new Promise((resolve) => {
            const socket = net.connect(port, '127.0.0.1', () => { socket.end(); resolve(true); });
            socket.on('error', () => resolve(false));
        });
        if (open)
            return;
        await new Promise((r) => setTimeout(r, 100));
    }
    throw new Error('letterweb does not listen');
}

async function main() {
    const env = { ...process.env, XDG_CONFIG_HOME: path.join(home, 'config'), XDG_DATA_HOME: path.join(home, 'data'),
                  QT_QPA_PLATFORM: 'offscreen' };
    execFileSync(letterweb, ['--create-cache', cachePath], { env });
    // Rows in every state, one of them with a title that tries to run a script.
    sql(`INSERT INTO Cache (Request, URL, Status, ServiceStart, ServiceEnd, Responses, ContentProvider, Content) VALUES
         ('2026-03-01 10:00:00', 'http://news.example/today', 1, '2026-03-01 10:00:00', '2026-03-02 09:00:00', 0,
          'Agora', CAST('<html><title>Today''s news</title></html>' AS BLOB)),
         ('2026-03-01 10:00:00', 'http://evil.example/', 1, '2026-03-01 10:00:00', '2026-03-02 09:00:00', 3,
          'Agora', CAST('<title><script>alert(1)</script>Evil</title>' AS BLOB)),
         ('2026-03-03 10:00:00', 'http://wait.example/pending', 2, NULL, NULL, 0, NULL, NULL),
         ('2026-03-03 10:00:00', 'http://wait.example/requested', 3, '2026-03-03 11:00:00', NULL, 0, 'Agora', NULL)`);
    const port = await freePort();
    const settings = path.join(env.XDG_CONFIG_HOME, 'MURO', 'Letterweb Proxy');
    fs.mkdirSync(settings, { recursive: true });
    fs.writeFileSync(path.join(settings, 'Gateway.conf'), `[Server]\nPort=${port}\nCache=${cachePath}\n`);

    const server = spawn(letterweb, ['--headless'], { env, stdio: ['ignore', 'inherit', 'inherit'] });
    let browser;
    try {
        await waitForPort(port, server);
        browser = await chromium.launch({
            executablePath: chromiumPath,
            headless: true,
            args: [`--proxy-server=http://127.0.0.1:${port}`, '--proxy-bypass-list=<-loopback>', '--no-sandbox',
                   '--disable-background-networking', '--disable-component-update', '--no-first-run'],
        });
        const page = await browser.newPage({ viewport: { width: 1000, height: 900 } });
        let dialogs = 0;
        page.on('dialog', (dialog) => { dialogs++; dialog.dismiss(); });

        // The browse page lists every row with its state.
        let response = await page.goto('http://localserver/browse.lwx');
        check(response.status() === 200, 'browse page answers 200');
        check((response.headers()['content-type'] || '').includes('charset=utf-8'), 'browse page is declared UTF-8');
        check(await page.title() === 'Browse Results.', 'browse page title');
        // The pending row may have been mailed already (the embedded profile drops it into a Maildir).
        // Only our rows: the browser's own background requests go through the proxy as well.
        const rows = await page.locator('tr:has(dt a)').evaluateAll((trs) => trs.map((tr) => ({
            url: tr.querySelector('dt a').textContent,
            status: tr.querySelector('td[valign=top] > font[color]').textContent,
            colour: tr.querySelector('td[valign=top] > font[color]').getAttribute('color'),
        })).filter((row) => row.url.includes('.example/')));
        const urls = rows.map((row) => row.url);
        const statuses = rows.map((row) => row.status);
        const colours = rows.map((row) => row.colour);
        check(JSON.stringify(urls) === JSON.stringify(['http://evil.example/', 'http://news.example/today',
                                                       'http://wait.example/pending', 'http://wait.example/requested']),
              `rows in URL order: ${urls}`);
        check(/^available,available,(pending|requested),requested$/.test(statuses.join(',')),
              `rows with their states: ${statuses}`);
        check(colours[0] === '#008040' && colours[3] === '#FF8000', `status colours: ${colours}`);
        check(await page.locator('strong', { hasText: "Today's news" }).count() === 1, 'a title is shown');
        check(await page.getByText('<script>alert(1)</script>Evil').count() === 1,
              'a title with markup is shown as text');
        await page.screenshot({ path: path.join(artifacts, 'browse.png'), fullPage: true });

        // A search: the list narrows and the form shows the search.
        await page.fill('input[name=url]', '*WAIT.example/req*');
        await page.selectOption('select[name=sts]', '3');
        await Promise.all([page.waitForURL(/browse\.lwx\?/), page.click('input[type=submit]')]);
        check(page.url().includes('sts=3'), `search in the URL: ${page.url()}`);
        const found = await page.locator('dt a').allInnerTexts();
        check(JSON.stringify(found) === JSON.stringify(['http://wait.example/requested']), `search result: ${found}`);
        check(await page.inputValue('input[name=url]') === '*WAIT.example/req*', 'the form keeps the search text');
        check(await page.locator('select[name=sts]').inputValue() === '3', 'the form keeps the status');
        await page.screenshot({ path: path.join(artifacts, 'search.png'), fullPage: true });

        // Refresh of the available page from the list: it goes back to the queue.
        await page.goto('http://localserver/browse.lwx?url=*news*');
        await Promise.all([page.waitForURL(/refresh\.lwx/), page.click('text=refresh')]);
        check(await page.title() === 'Refresh Results.', 'refresh page title');
        check(await page.getByText('Request for page refresh successfully sent to the mail robot.').count() === 1,
              'refresh page text');
        const refreshed = sql("SELECT Status || '/' || Responses FROM Cache WHERE URL = 'http://news.example/today'");
        check(refreshed === '2/0' || refreshed === '3/0', `refreshed row is queued again (${refreshed})`);

        // Delete from the list.
        await page.goto('http://localserver/browse.lwx?url=*evil*');
        await Promise.all([page.waitForURL(/delete\.lwx/), page.click('text=delete')]);
        check(await page.title() === 'Delete Results.', 'delete page title');
        check(sql("SELECT count(*) FROM Cache WHERE URL = 'http://evil.example/'") === '0', 'deleted row is gone');

        // The new pages list, through the navigation bar.
        await Promise.all([page.waitForURL(/new\.lwx/), page.click('text=New pages')]);
        check(await page.title() === 'New Pages.', 'new pages title');

        // The about page with its sections.
        await Promise.all([page.waitForURL(/about\.lwx/), page.click('text=About')]);
        check(await page.title() === 'About Letterweb', 'about page title');
        check(await page.locator('a[name=status]').count() === 1, 'about page has the status section');
        check(await page.locator('h1', { hasText: 'Letterweb Gateway' }).count() === 1, 'about page heading');
        await page.screenshot({ path: path.join(artifacts, 'about.png'), fullPage: false });

        // A local name without a page is not sent to a robot.
        response = await page.goto('http://localserver/nothing.lwx');
        check(response.status() === 404, 'unknown local page answers 404');
        check(dialogs === 0, 'no script ran from stored content');
        check(sql("SELECT count(*) FROM Cache WHERE URL LIKE '%localserver%'") === '0', 'no local URL was queued');
    } finally {
        if (browser)
            await browser.close();
        server.kill('SIGTERM');
        await new Promise((resolve) => (server.exitCode !== null ? resolve() : server.on('exit', resolve)));
        fs.rmSync(home, { recursive: true, force: true });
    }
    console.log(`screenshots in ${artifacts}`);
    process.exit(failures === 0 ? 0 : 1);
}

main().catch((error) => {
    console.error(error);
    process.exit(1);
});
