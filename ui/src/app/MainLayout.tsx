import { useEffect } from 'react';
import { Navigate, Route, Routes } from 'react-router';

import { Sidebar } from '../components/Sidebar';
import './chatEvents';
import './feedEvents';
import './boardEvents';
import { WallView } from '../features/wall/components/WallView';
import { FeedView } from '../features/feed/components/FeedView';
import { BoardsView } from '../features/boards/components/BoardsView';
import { ChatView } from '../features/chat/components/ChatView';
import { totalUnread, windowTitle } from '../features/chat/lib/unread';
import { useMessagingStore } from '../features/chat/store/messagingStore';
import { NetworkView } from '../features/network/components/NetworkView';
import { SettingsView } from '../features/settings/components/SettingsView';

// The sidebar with the view of the current route beside it. The unread
// count shows on the Messages item and in the window title on every view.
export function MainLayout() {
  const unread = useMessagingStore((s) => totalUnread(s.conversations));
  useEffect(() => {
    void useMessagingStore.getState().loadConversations();
  }, []);
  useEffect(() => {
    document.title = windowTitle(unread);
  }, [unread]);
  useEffect(() => () => void (document.title = windowTitle(0)), []);

  return (
    <div className="flex h-full overflow-hidden bg-bg-primary">
      <Sidebar unread={unread} />
      <main className="min-w-0 flex-1 overflow-y-auto">
        <Routes>
          <Route path="/chat/*" element={<ChatView />} />
          <Route path="/wall/*" element={<WallView />} />
          <Route path="/feed/*" element={<FeedView />} />
          <Route path="/boards/*" element={<BoardsView />} />
          <Route path="/network/*" element={<NetworkView />} />
          <Route path="/settings/*" element={<SettingsView />} />
          <Route path="*" element={<Navigate to="/chat" replace />} />
        </Routes>
      </main>
    </div>
  );
}
