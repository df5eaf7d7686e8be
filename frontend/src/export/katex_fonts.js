// The maths fonts, each a woff2 file built into the renderers' chunk as a data URL, by file name.
import fAMSRegular from 'katex/dist/fonts/KaTeX_AMS-Regular.woff2';
import fCaligraphicBold from 'katex/dist/fonts/KaTeX_Caligraphic-Bold.woff2';
import fCaligraphicRegular from 'katex/dist/fonts/KaTeX_Caligraphic-Regular.woff2';
import fFrakturBold from 'katex/dist/fonts/KaTeX_Fraktur-Bold.woff2';
import fFrakturRegular from 'katex/dist/fonts/KaTeX_Fraktur-Regular.woff2';
import fMainBold from 'katex/dist/fonts/KaTeX_Main-Bold.woff2';
import fMainBoldItalic from 'katex/dist/fonts/KaTeX_Main-BoldItalic.woff2';
import fMainItalic from 'katex/dist/fonts/KaTeX_Main-Italic.woff2';
import fMainRegular from 'katex/dist/fonts/KaTeX_Main-Regular.woff2';
import fMathBoldItalic from 'katex/dist/fonts/KaTeX_Math-BoldItalic.woff2';
import fMathItalic from 'katex/dist/fonts/KaTeX_Math-Italic.woff2';
import fSansSerifBold from 'katex/dist/fonts/KaTeX_SansSerif-Bold.woff2';
import fSansSerifItalic from 'katex/dist/fonts/KaTeX_SansSerif-Italic.woff2';
import fSansSerifRegular from 'katex/dist/fonts/KaTeX_SansSerif-Regular.woff2';
import fScriptRegular from 'katex/dist/fonts/KaTeX_Script-Regular.woff2';
import fSize1Regular from 'katex/dist/fonts/KaTeX_Size1-Regular.woff2';
import fSize2Regular from 'katex/dist/fonts/KaTeX_Size2-Regular.woff2';
import fSize3Regular from 'katex/dist/fonts/KaTeX_Size3-Regular.woff2';
import fSize4Regular from 'katex/dist/fonts/KaTeX_Size4-Regular.woff2';
import fTypewriterRegular from 'katex/dist/fonts/KaTeX_Typewriter-Regular.woff2';

export const fontUrls = {
  'KaTeX_AMS-Regular.woff2': fAMSRegular,
  'KaTeX_Caligraphic-Bold.woff2': fCaligraphicBold,
  'KaTeX_Caligraphic-Regular.woff2': fCaligraphicRegular,
  'KaTeX_Fraktur-Bold.woff2': fFrakturBold,
  'KaTeX_Fraktur-Regular.woff2': fFrakturRegular,
  'KaTeX_Main-Bold.woff2': fMainBold,
  'KaTeX_Main-BoldItalic.woff2': fMainBoldItalic,
  'KaTeX_Main-Italic.woff2': fMainItalic,
  'KaTeX_Main-Regular.woff2': fMainRegular,
  'KaTeX_Math-BoldItalic.woff2': fMathBoldItalic,
  'KaTeX_Math-Italic.woff2': fMathItalic,
  'KaTeX_SansSerif-Bold.woff2': fSansSerifBold,
  'KaTeX_SansSerif-Italic.woff2': fSansSerifItalic,
  'KaTeX_SansSerif-Regular.woff2': fSansSerifRegular,
  'KaTeX_Script-Regular.woff2': fScriptRegular,
  'KaTeX_Size1-Regular.woff2': fSize1Regular,
  'KaTeX_Size2-Regular.woff2': fSize2Regular,
  'KaTeX_Size3-Regular.woff2': fSize3Regular,
  'KaTeX_Size4-Regular.woff2': fSize4Regular,
  'KaTeX_Typewriter-Regular.woff2': fTypewriterRegular,
};
