// The local pages in a real browser through the proxy: browse, search (dates too), refresh, delete,
// the question before an action without the token, a stored page that points at the actions, about.
'use strict';
const path = require('path');
const { BrowserTest, runSpec } = require('./harness');

const test = new BrowserTest('browser');
const check = test.check.bind(test);
const sql = test.sql.bind(test);
const { artifacts } = test;

runSpec(async () => {
    // Rows in every state, one of them with a title that tries to run a script.
    sql(`INSERT INTO Cache (Request, URL, Status, ServiceStart, ServiceEnd, Responses, ContentProvider, Content) VALUES
         ('2026-03-01 10:00:00', 'http://news.example/today', 1, '2026-03-01 10:00:00', '2026-03-02 09:00:00', 0,
          'Agora', CAST('<html><title>Today''s news</title></html>' AS BLOB)),
         ('2026-03-01 10:00:00', 'http://evil.example/', 1, '2026-03-01 10:00:00', '2026-03-02 09:00:00', 3,
          'Agora', CAST('<title><script>alert(1)</script>Evil</title>' AS BLOB)),
         ('2026-03-03 10:00:00', 'http://wait.example/pending', 2, NULL, NULL, 0, NULL, NULL),
         ('2026-03-03 10:00:00', 'http://wait.example/requested', 3, '2026-03-03 11:00:00', NULL, 0, 'Agora', NULL)`);
    await test.run('', async (browser) => {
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

        // A date as the form shows it (in the user's format) is sent back with "+" for its spaces
        // and read again; one that is not a date searches nothing and says so.
        await page.goto('http://localserver/browse.lwx?rcn=2026-03-02');
        const shownDate = await page.inputValue('input[name=rcn]');
        check(shownDate !== '' && shownDate !== '2026-03-02', `the form shows the date its own way: ${shownDate}`);
        await Promise.all([page.waitForURL(/rcn=/), page.click('input[type=submit]')]);
        const byDate = await page.locator('dt a').allInnerTexts();
        check(JSON.stringify(byDate) === JSON.stringify(['http://evil.example/', 'http://news.example/today']),
              `search by the shown date (${page.url()}): ${byDate}`);
        check(await page.getByText('Not understood as a date').count() === 0, 'the shown date is understood');
        await page.fill('input[name=rcn]', 'someday');
        await Promise.all([page.waitForURL(/rcn=someday/), page.click('input[type=submit]')]);
        check(await page.getByText('Not understood as a date').count() === 1, 'an unreadable date is said');
        check(await page.locator('dt a').count() === 0, 'an unreadable date lists nothing');
        check(await page.inputValue('input[name=rcn]') === 'someday', 'the form keeps the unreadable date');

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

        // A typed delete address asks first; the question's link does it.
        const requestedId = sql("SELECT ID FROM Cache WHERE URL = 'http://wait.example/requested'");
        await page.goto(`http://localserver/delete.lwx?rid=${requestedId}`);
        check(await page.title() === 'Confirm Delete.', 'a delete without the token asks first');
        check(await page.getByText('http://wait.example/requested').count() === 1, 'the question names the page');
        check(sql(`SELECT count(*) FROM Cache WHERE ID = ${requestedId}`) === '1', 'nothing deleted before the answer');
        await Promise.all([page.waitForURL(/token=/), page.click('text=Delete it')]);
        check(await page.title() === 'Delete Results.', 'the confirmed delete page');
        check(sql(`SELECT count(*) FROM Cache WHERE ID = ${requestedId}`) === '0', 'the confirmed row is gone');

        // A stored page that points at the actions deletes nothing, whatever it hides the name in.
        sql(`INSERT INTO Cache (Request, URL, Status, ServiceStart, ServiceEnd, Responses, Content) VALUES
             ('2026-03-01 10:00:00', 'http://target.example/', 1, '2026-03-01 10:00:00', '2026-03-02 09:00:00', 0,
              CAST('kept' AS BLOB))`);
        const targetId = sql("SELECT ID FROM Cache WHERE URL = 'http://target.example/'");
        sql(`INSERT INTO Cache (Request, URL, Status, ServiceStart, ServiceEnd, Responses, Content) VALUES
             ('2026-03-01 10:00:00', 'http://attack.example/', 1, '2026-03-01 10:00:00', '2026-03-02 09:00:00', 0,
              CAST('<html><body>
                    <img src="http://localserver/delete.lwx?rid=${targetId}">
                    <img referrerpolicy="no-referrer" src="http://localserver/delete.lwx?rid=${targetId}">
                    <img referrerpolicy="no-referrer" src="http://attack.example/x?localserver/delete.lwx?rid=${targetId}">
                    <img referrerpolicy="no-referrer" src="http://attack.example/localserver/refresh.lwx?rid=${targetId}">
                    </body></html>' AS BLOB))`);
        await page.goto('http://attack.example/', { waitUntil: 'networkidle' });
        check(sql(`SELECT Status FROM Cache WHERE ID = ${targetId}`) === '1',
              'a stored page neither deletes nor refreshes a row');
        await page.goto('http://localserver/browse.lwx');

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
        check(sql("SELECT count(*) FROM Cache WHERE URL LIKE 'http://localserver/%'") === '0', 'no local URL was queued');
    });
});
