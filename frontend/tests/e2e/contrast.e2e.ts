// The contrast audit on small pages whose answer is known, so that a page passing it means
// something. Needs no cafe: each case is a page of its own.
import { test, expect } from '@playwright/test'
import { unreadableTexts } from './contrast'

const CASES: Array<{ what: string; html: string; offenders: string[] }> = [
  {
    what: 'grey just below and just above 4.5:1 on white',
    html: '<p style="color:#777777">below</p><p style="color:#767676">above</p>',
    offenders: ['below'],
  },
  {
    what: 'large text needs 3:1: 24px, or 18.66px bold',
    html: `<p style="color:#949494;font-size:24px">large</p>
           <p style="color:#949494;font-size:19px;font-weight:700">bold</p>
           <p style="color:#949494;font-size:19px">plain</p>`,
    offenders: ['plain'],
  },
  {
    what: 'an ancestor with opacity fades the text into what lies behind',
    html: '<div style="opacity:0.3"><p style="color:#000">faded</p></div><div style="opacity:0.9"><p style="color:#000">kept</p></div>',
    offenders: ['faded'],
  },
  {
    what: 'a translucent background is composited over the one below',
    html: `<div style="background:#fff"><p style="background:rgb(0 0 0 / 50%);color:#fff">half</p></div>
           <div style="background:#000"><p style="background:rgb(255 255 255 / 5%);color:#fff">dark</p></div>`,
    offenders: ['half'],
  },
  {
    what: 'a gradient counts by its worst stop',
    html: `<p style="background:linear-gradient(#fff, #333);color:#333">worst</p>
           <p style="background:linear-gradient(90deg, #fff, #eee);color:#333">light</p>`,
    offenders: ['worst'],
  },
  {
    what: 'text painted with its background takes the gradient\'s stops as its colours',
    html: `<p style="background:linear-gradient(#eee, #fff);-webkit-background-clip:text;background-clip:text;color:transparent">pale</p>
           <p style="background:linear-gradient(#333, #000);-webkit-background-clip:text;background-clip:text;color:transparent">deep</p>`,
    offenders: ['pale'],
  },
  {
    what: 'an image behind a text cannot be judged and is reported',
    html: '<p style="background-image:url(data:image/gif;base64,R0lGODlhAQABAAAAACw=);color:#000">image</p>',
    offenders: ['image'],
  },
  {
    what: 'hidden texts and inactive controls are left out',
    html: `<p style="display:none;color:#eee">none</p><p style="visibility:hidden;color:#eee">hidden</p>
           <button disabled style="color:#eee">off</button><button style="color:#eee">on</button>`,
    offenders: ['on'],
  },
  {
    what: 'field values, placeholders and generated content count',
    html: `<style>.pale::placeholder{color:#ccc} .mark::before{content:"*";color:#ddd}</style>
           <input value="value" style="color:#bbb"><input class="pale" placeholder="hint"><input placeholder="fine">
           <label class="mark">label</label>`,
    offenders: ['value', 'hint', '*'],
  },
  {
    what: 'behind an open modal only the modal is read',
    html: `<p style="color:#eee">behind</p>
           <div class="el-overlay" style="position:fixed;inset:0;background:rgb(0 0 0 / 50%)">
             <div style="background:#fff;color:#ccc">inside</div></div>`,
    offenders: ['inside'],
  },
]

for (const c of CASES) {
  test(`contrast audit: ${c.what}`, async ({ page }) => {
    await page.setContent(`<!doctype html><body style="margin:0;background:#fff;font-size:16px">${c.html}</body>`)
    const found = (await unreadableTexts(page)).map((o) => o.text)
    expect(found).toEqual(c.offenders)
  })
}
