import { useLayoutEffect, type RefObject } from 'react';
import { Toaster } from 'react-hot-toast';

const EDGE = 16;
const GAP = 12;

// Controls at the bottom of a view that toasts must not cover.
const cleared = new Set<HTMLElement>();
let observer: ResizeObserver | null = null;

// The toast area's distance from the window's bottom edge: above every
// registered control, else the usual edge.
function place() {
  const bottom = [...cleared].reduce((b, el) => Math.max(b, window.innerHeight - el.getBoundingClientRect().top + GAP), EDGE);
  document.documentElement.style.setProperty('--toast-bottom', `${bottom}px`);
}

// Keeps toasts above the element while it is shown.
export function useToastClearance(ref: RefObject<HTMLElement | null>) {
  useLayoutEffect(() => {
    const el = ref.current;
    if (!el) return;
    if (cleared.size === 0) {
      observer = new ResizeObserver(place);
      window.addEventListener('resize', place);
    }
    cleared.add(el);
    observer?.observe(el);
    place();
    return () => {
      cleared.delete(el);
      observer?.unobserve(el);
      if (cleared.size === 0) {
        observer?.disconnect();
        observer = null;
        window.removeEventListener('resize', place);
      }
      place();
    };
  }, [ref]);
}

// Bottom right, above any control a view keeps at the bottom, 3000 ms, a
// fixed style that does not follow the theme.
export function Toasts() {
  return (
    <Toaster
      position="bottom-right"
      containerStyle={{ zIndex: 600, bottom: `var(--toast-bottom, ${EDGE}px)` }}
      toastOptions={{
        duration: 3000,
        style: {
          background: 'hsl(222 41% 13%)',
          color: 'hsl(220 14% 96%)',
          border: '1px solid hsl(222 30% 22%)',
          borderRadius: '12px',
          padding: '12px 16px',
          fontSize: '14px',
          // A long path or address breaks inside the toast, not past the window.
          overflowWrap: 'anywhere',
          maxWidth: 'min(350px, calc(100vw - 32px))',
          boxShadow: '0 10px 40px rgba(0, 0, 0, 0.4)',
        },
        success: { iconTheme: { primary: 'hsl(152 69% 40%)', secondary: 'white' } },
        error: { iconTheme: { primary: 'hsl(0 84% 60%)', secondary: 'white' } },
      }}
    />
  );
}
