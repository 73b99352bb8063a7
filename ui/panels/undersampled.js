// What a panel says in place of figures drawn from a pupil grid too coarse for
// its wavefront (an answer's `undersampled` flag): the diffraction panels and
// the derived summaries both read it.
import { htmlEl } from './draw.js';

export const UNDERSAMPLED_TEXT = 'Wavefront undersampled: diffraction results unreliable';
export const UNDERSAMPLED_COLOUR = '#FFA726';

export function isUndersampled(answer) {
  return answer?.undersampled === true;
}

// The notice as a block element (data-role "undersampled").
export function undersampledNotice(style = {}) {
  const d = htmlEl('div', {
    color: UNDERSAMPLED_COLOUR, fontSize: '10px', textAlign: 'center', padding: '6px', boxSizing: 'border-box', ...style,
  }, UNDERSAMPLED_TEXT);
  d.setAttribute('data-role', 'undersampled');
  return d;
}
