import { Toaster } from 'react-hot-toast';

// Bottom right, 3000 ms, a fixed style that does not follow the theme.
export function Toasts() {
  return (
    <Toaster
      position="bottom-right"
      containerStyle={{ zIndex: 600 }}
      toastOptions={{
        duration: 3000,
        style: {
          background: 'hsl(222 41% 13%)',
          color: 'hsl(220 14% 96%)',
          border: '1px solid hsl(222 30% 22%)',
          borderRadius: '12px',
          padding: '12px 16px',
          fontSize: '14px',
          boxShadow: '0 10px 40px rgba(0, 0, 0, 0.4)',
        },
        success: { iconTheme: { primary: 'hsl(152 69% 40%)', secondary: 'white' } },
        error: { iconTheme: { primary: 'hsl(0 84% 60%)', secondary: 'white' } },
      }}
    />
  );
}
