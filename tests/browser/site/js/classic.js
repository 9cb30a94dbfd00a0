// Classic script: records results for the checks the page makes by itself.
// Each result is a <li id="check-NAME" data-outcome="pass|fail"> in #results.
function report(name, ok, detail) {
  const id = 'check-' + name;
  let item = document.getElementById(id);
  if (!item) {
    item = document.createElement('li');
    item.id = id;
    document.getElementById('results').appendChild(item);
  }
  item.dataset.outcome = ok ? 'pass' : 'fail';
  item.textContent = name + ': ' + detail;
}

report('classic', true, 'classic script ran');

// A parser-blocking script runs only after the sheets before it have loaded,
// so the computed style already shows whether site.css was accepted.
(function checkStyle() {
  const style = getComputedStyle(document.getElementById('title'));
  const ok = style.color === 'rgb(12, 34, 56)' && style.letterSpacing === '3px';
  report('style', ok, 'title color ' + style.color + ', letter-spacing ' + style.letterSpacing);
})();

// instantiateStreaming refuses a response whose type is not application/wasm.
(async function checkWasm() {
  try {
    const { instance } = await WebAssembly.instantiateStreaming(fetch('add.wasm'));
    const sum = instance.exports.add(19, 23);
    report('wasm', sum === 42, 'add(19, 23) = ' + sum);
  } catch (error) {
    report('wasm', false, String(error));
  }
})();
